// SPDX-License-Identifier: Apache-2.0
// The serial port's primitives on a Win32 serial port (\\.\COMn): open with
// the line's settings, overlapped reads and writes, close, and the words for
// the system's error codes.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "frame/host/entry_points.h"
#include "frame/host/zodivev.h"
#include "host/lib/checking.h"
#include "host/lib/clock.h"
#include "host/lib/comm_port_system.h"
#include "host/lib/deadline.h"
#include "host/lib/port_map.h"
#include "host/lib/port_state.h"
#include "host/lib/port_watch.h"
#include "host/lib/serial_mode.h"
#include "host/lib/status_lines.h"
#include "platform/win32/win32_error.h"

struct zodivev::commport::CDevice {
  HANDLE handle = INVALID_HANDLE_VALUE;
  // One event for the reader's and one for the writers' overlapped calls.
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  // What the last WaitForBytes read, for TakeBytes: the system has no wait
  // for bytes without taking them.
  char burst[kReadAheadBytes];
  int burstBytes = 0;
};

namespace zodivev {
namespace commport {
namespace {

// What the driver buffers each way; a frame is at most 258 bytes.
constexpr DWORD kQueueBytes = 4096;

// A read ends when its bytes came or after `timeoutMs` with what came by
// then (the plug-in reads one byte at a time); a write gives up after
// kWriteStallMs.
bool ApplyTimeouts(HANDLE h, int timeoutMs) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = 0;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs);
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = kWriteStallMs;
  return SetCommTimeouts(h, &t) != 0;
}

// The mode, binary, no flow control.
bool ApplyMode(HANDLE h, const CSerialMode& mode) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return false;
  dcb.BaudRate = static_cast<DWORD>(mode.baud);
  dcb.ByteSize = static_cast<BYTE>(mode.dataBits);
  dcb.Parity = mode.parity == 'E' ? EVENPARITY : mode.parity == 'O' ? ODDPARITY : NOPARITY;
  dcb.StopBits = mode.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = mode.parity != 'N';
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  // A framing or parity error must not stop the port until ClearCommError.
  dcb.fAbortOnError = FALSE;
  return SetCommState(h, &dcb) != 0;
}

// One overlapped transfer on the port, waited for at most `limitMs` (a
// driver that ignores the port's own time-outs): done, with *code set when
// not.
bool Transfer(CDevice* device, bool write, void* data, DWORD size, DWORD limitMs, DWORD* moved,
              DWORD* code) {
  OVERLAPPED ov{};
  ov.hEvent = write ? device->writeEvent : device->readEvent;
  ResetEvent(ov.hEvent);
  HANDLE h = device->handle;
  BOOL done = write ? WriteFile(h, data, size, moved, &ov) : ReadFile(h, data, size, moved, &ov);
  *code = done ? ERROR_SUCCESS : GetLastError();
  if (!done && *code == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, limitMs) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
    done = GetOverlappedResult(h, &ov, moved, TRUE);
    *code = done ? ERROR_SUCCESS : GetLastError();
  }
  return done != 0;
}

}  // namespace

// Serial ports cannot be shared: a second opener gets "access denied".
CDevice* OpenDevice(const std::string& path, const CSerialMode& mode, int readTimeoutMs, int* fault,
                    bool* pty) {
  *pty = false;
  auto* device = new CDevice;
  device->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  device->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (device->readEvent != nullptr && device->writeEvent != nullptr)
    device->handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device->handle == INVALID_HANDLE_VALUE) {
    *fault = static_cast<int>(GetLastError());
    CloseDevice(device);
    return nullptr;
  }
  HANDLE h = device->handle;
  bool ok = GetFileType(h) == FILE_TYPE_CHAR;
  if (!ok) SetLastError(ERROR_BAD_DEVICE);
  if (ok) SetupComm(h, kQueueBytes, kQueueBytes);
  ok = ok && ApplyMode(h, mode) && ApplyTimeouts(h, readTimeoutMs);
  if (!ok) {
    *fault = static_cast<int>(GetLastError());
    CloseDevice(device);
    return nullptr;
  }
  PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  return device;
}

void CloseDevice(CDevice* device) {
  if (device == nullptr) return;
  if (device->handle != INVALID_HANDLE_VALUE) CloseHandle(device->handle);
  if (device->readEvent != nullptr) CloseHandle(device->readEvent);
  if (device->writeEvent != nullptr) CloseHandle(device->writeEvent);
  delete device;
}

void SetReadTimeout(CDevice* device, int milliseconds) {
  ApplyTimeouts(device->handle, milliseconds);
}

// The bytes that are there already come in one read (the port's time-out
// never holds it back: they are all there); with none there, one byte is
// waited for, at most the time-out. The port's time-outs stay those of a
// plain read, which every driver (and Wine) keeps alike.
CStep WaitForBytes(CDevice* device, const CDeadline& deadline) {
  device->burstBytes = 0;
  DWORD want = 1;
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(device->handle, &errors, &status) && status.cbInQue > 0)
    want = std::min<DWORD>(status.cbInQue, kReadAheadBytes);
  else if (deadline.Passed())
    return {CStep::kQuiet};  // a read that may not wait, and nothing there
  DWORD got = 0, code = 0;
  // The port's own time-out ends the read; the wait's limit is only for a
  // driver that ignores it.
  const DWORD limit = static_cast<DWORD>(deadline.LeftMs()) + 1000;
  bool done = Transfer(device, false, device->burst, want, limit, &got, &code);
  if (done && got > 0) {
    device->burstBytes = static_cast<int>(got);
    return {CStep::kDone};
  }
  // Nothing came. The time-out passing is no failure of the port, whichever
  // way the driver reports it; Wine on a pseudo-terminal also reports an
  // empty read as the end of the file, at once.
  bool quiet = done || code == ERROR_TIMEOUT || code == WAIT_TIMEOUT || code == ERROR_SEM_TIMEOUT ||
               code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE ||
               code == ERROR_OPERATION_ABORTED;
  if (quiet) return {CStep::kQuiet};
  return {CStep::kGone, 0, static_cast<int>(code)};
}

CStep TakeBytes(CDevice* device, char* into, int size) {
  const int n = std::min(size, device->burstBytes);
  std::memcpy(into, device->burst, static_cast<size_t>(n));
  device->burstBytes = 0;
  return {n > 0 ? CStep::kDone : CStep::kQuiet, n};
}

CStep WriteBytes(CDevice* device, const char* data, int count) {
  DWORD sent = 0, code = 0;
  bool done = Transfer(device, true, const_cast<char*>(data), static_cast<DWORD>(count),
                       kWriteStallMs + 1000, &sent, &code);
  // Cut short by the port's time-out: a stall, not a failure.
  if (!done && code != ERROR_OPERATION_ABORTED)
    return {CStep::kGone, static_cast<int>(sent), static_cast<int>(code)};
  return {CStep::kDone, static_cast<int>(sent)};
}

// COM12, not \\.\COM12.
std::string ShownDevice(const std::string& path) {
  return path.compare(0, 4, "\\\\.\\") == 0 ? path.substr(4) : path;
}

// Port names ignore case: com2 and COM2 are one port.
std::string DeviceIdentity(const std::string& path) {
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string OpenFaultText(int fault, const std::string&) {
  switch (static_cast<DWORD>(fault)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such port (is the adapter plugged in? the Device Manager lists the ports)";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return "the port is in use by another program";
    default:
      return platform::Win32Message(static_cast<DWORD>(fault));
  }
}

// Faults of an open that no waiting mends: the name is no serial port, or
// the driver refuses the mode.
bool MendsWithTime(int fault) {
  const auto code = static_cast<DWORD>(fault);
  return code != ERROR_BAD_DEVICE && code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED;
}

bool NoSuchDevice(int fault) { return static_cast<DWORD>(fault) == ERROR_FILE_NOT_FOUND; }

std::string MapHint(const std::string& port) {
  return "; to use another port, map it: --port-map " + port + "=COM7";
}

// No pseudo-terminals here, so no reopen waits for a link.
std::string LinkIdentity(const std::string&) { return ""; }

std::string GoneText(const std::string& port, const std::string& path, int fault) {
  return "port " + port + " (" + ShownDevice(path) + ") failed (" +
         platform::Win32Message(static_cast<DWORD>(fault)) + "); ";
}

std::string ReopenText(int intervalMs) {
  return "opening it again every " + std::to_string(intervalMs) + " ms until it works";
}

std::string GoneWaiting(const std::string& path, int fault) {
  return ShownDevice(path) + ": " + platform::Win32Message(static_cast<DWORD>(fault));
}

std::string BackText(const std::string& port, const std::string& path) {
  return "port " + port + " (" + ShownDevice(path) + ") works again";
}

}  // namespace commport

// The driver says at SetCommState what it cannot do; any rate may be tried.
// A handle's exclusive access ends with the process.
void ReleasePorts() {}

bool SerialSpeedSupported(long baud) { return baud > 0; }

}  // namespace zodivev
