// SPDX-License-Identifier: Apache-2.0
// CCommPort on a Win32 serial port (\\.\COMn).
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "frame/host/entry_points.h"
#include "frame/host/zodivev.h"
#include "host/lib/checking.h"
#include "host/lib/clock.h"
#include "host/lib/port_map.h"
#include "host/lib/port_watch.h"
#include "host/lib/serial_mode.h"
#include "host/lib/status_lines.h"
#include "platform/win32/win32_error.h"

using zodivev::CSerialMode;
using zodivev::MinReadTimeoutMs;
using zodivev::ParseSerialMode;

namespace {

// A port that failed is opened again at most this often, so that an
// unplugged adapter costs a few system calls a second and no more.
constexpr int kReopenIntervalMs = 200;
// A port that is not there yet at Open (an adapter plugged in after the
// start) or in use is tried this often, so that it is opened well within a
// second of the fault going away.
constexpr int kOpenRetryMs = 200;
// A write that is not done after this long gives up: the line has no flow
// control, so only a stuck driver gets here, and the writer (receive loop or
// watchdog) must not hang on it.
constexpr DWORD kWriteStallMs = 500;
// Read time-out before SetTimeOut is called; the plug-in asks for the same.
constexpr int kDefaultTimeoutMs = 10;
// What the driver buffers each way; a frame is at most 258 bytes.
constexpr DWORD kQueueBytes = 4096;
// What one read from the driver takes at most: the bytes of a whole burst,
// so that the plug-in's one-byte reads of it cost no system call each.
constexpr int kReadAheadBytes = 1024;

using zodivev::NowMs;

void Status(const std::string& text) { zodivev::PrintStatus("zodivev", text.c_str()); }

// Why a port cannot be used, in words a person can act on.
std::string Reason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such port (is the adapter plugged in? the Device Manager lists the ports)";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return "the port is in use by another program";
    default:
      return platform::Win32Message(code);
  }
}

// Faults of an open that no waiting mends: the name is no serial port, or
// the driver refuses the mode. Every other fault may go away.
bool MendsWithTime(DWORD code) {
  return code != ERROR_BAD_DEVICE && code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED;
}

// The reason without its hint, for the short view of the port's course.
std::string ShortReason(DWORD code) {
  std::string text = Reason(code);
  size_t hint = text.find(" (");
  return hint == std::string::npos ? text : text.substr(0, hint);
}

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

// Opens and sets up the port: exclusive, the mode, binary, no flow control,
// the time-outs, both queues emptied. INVALID_HANDLE_VALUE with *code set on
// failure.
HANDLE OpenDevice(const std::string& device, const CSerialMode& mode, int timeoutMs, DWORD* code) {
  // Serial ports cannot be shared: a second opener gets "access denied".
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *code = GetLastError();
    return h;
  }
  auto fail = [&] {
    *code = GetLastError();
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  };
  if (GetFileType(h) != FILE_TYPE_CHAR) {
    SetLastError(ERROR_BAD_DEVICE);
    return fail();
  }
  SetupComm(h, kQueueBytes, kQueueBytes);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return fail();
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
  if (!SetCommState(h, &dcb)) return fail();
  if (!ApplyTimeouts(h, timeoutMs)) return fail();
  PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  return h;
}

// The port as people name it: COM12, not \\.\COM12.
std::string Shown(const std::string& device) {
  return device.compare(0, 4, "\\\\.\\") == 0 ? device.substr(4) : device;
}

}  // namespace

struct CCommPort::State {
  std::string name;      // the port name as the plug-in gave it
  std::string modeText;  // the mode text as given
  CSerialMode mode;
  bool modeOk = false;
  std::string modeError;
  std::string device;  // the path opened

  // Guards everything below. Held for a whole write and for the short steps
  // of a read, never while a read waits. Only the reader closes or reopens
  // the port, so the handle a reader waits on stays valid.
  std::mutex lock;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool open = false;  // Open succeeded: the port is wanted, also while it is gone
  bool lost = false;  // a read or write failed: the reader closes and reopens it
  DWORD lostCode = 0;
  int64_t lastAttemptMs = 0;
  int timeoutMs = kDefaultTimeoutMs;
  // One event for the reader's and one for the writers' overlapped calls.
  HANDLE readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Bytes read from the port that no Read has handed out yet, in order:
  // [aheadAt, aheadEnd) of `ahead`. Kept when the port fails, since they
  // came before it did.
  char ahead[kReadAheadBytes];
  int aheadAt = 0;
  int aheadEnd = 0;

  // How the port fares, for the host's view of its modules.
  std::unique_ptr<zodivev::portwatch::CPortCourse> course;

  // Hands out up to `count` bytes read ahead; how many (0 when none are).
  int TakeAhead(char* out, int count);

  // Reader only, lock held: closes a lost port and, when the last attempt is
  // long enough ago, opens it again. Returns the status line to print.
  std::string Recover();
};

int CCommPort::State::TakeAhead(char* out, int count) {
  const int n = std::min(count, aheadEnd - aheadAt);
  if (n <= 0) return 0;
  std::memcpy(out, ahead + aheadAt, static_cast<size_t>(n));
  aheadAt += n;
  if (aheadAt == aheadEnd) aheadAt = aheadEnd = 0;
  return n;
}

std::string CCommPort::State::Recover() {
  std::string note;
  if (lost && handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    lastAttemptMs = NowMs();
    course->Waiting(Shown(device) + ": " + platform::Win32Message(lostCode));
    note = "port " + name + " (" + Shown(device) + ") failed (" + platform::Win32Message(lostCode) +
           "); opening it again every " + std::to_string(kReopenIntervalMs) + " ms until it works";
  }
  lost = false;
  if (!open || handle != INVALID_HANDLE_VALUE) return note;
  int64_t now = NowMs();
  if (now - lastAttemptMs < kReopenIntervalMs) return note;
  lastAttemptMs = now;
  DWORD code = 0;
  HANDLE h = OpenDevice(device, mode, timeoutMs, &code);
  if (h == INVALID_HANDLE_VALUE) return note;
  handle = h;
  course->Opened();
  return "port " + name + " (" + Shown(device) + ") works again";
}

CCommPort::CCommPort(const char* port, char* mode) : state_(new State) {
  state_->name = zodivev::TrimBlanks(port != nullptr ? port : "");
  state_->modeText = mode != nullptr ? mode : "";
  state_->modeOk = ParseSerialMode(state_->modeText, &state_->mode, &state_->modeError);
  if (state_->modeOk)
    state_->timeoutMs = std::max(kDefaultTimeoutMs, MinReadTimeoutMs(state_->mode));
  // The module that makes the port is the one that calls here.
  state_->course = std::make_unique<zodivev::portwatch::CPortCourse>(
      zodivev::portwatch::ModuleOfAddress(__builtin_return_address(0)), state_->name);
}

CCommPort::~CCommPort() {
  if (state_->handle != INVALID_HANDLE_VALUE) CloseHandle(state_->handle);
  if (state_->readEvent != nullptr) CloseHandle(state_->readEvent);
  if (state_->writeEvent != nullptr) CloseHandle(state_->writeEvent);
  delete state_;
}

int CCommPort::Open(int) {
  State* s = state_;
  // Checking a module's start: what it asks for is all that is wanted.
  zodivev::checking::HoldPortOpen(s->name, s->modeText);
  // TryPort tries once and says why; a module's open waits out what may
  // mend and fails only on what never does.
  const bool once = zodivev::checking::TryingPort();
  auto refuse = [&](const std::string& text) {
    Status(text);
    if (!once) {
      s->course->Tally().Failed(text);
      zodivev::portwatch::FatalOpen(text);
    }
    return 0;
  };
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->open) return 1;
  }
  const std::string shown = s->name.empty() ? std::string("(no name)") : s->name;
  if (!s->modeOk) return refuse(zodivev::ModeRefusedText(shown, s->modeText, s->modeError));
  if (s->readEvent == nullptr || s->writeEvent == nullptr) {
    Status("cannot open port " + shown + ": " + platform::Win32Message(GetLastError()));
    return 0;
  }
  std::string device, error;
  if (!zodivev::ResolvePort(s->name, &device, &error))
    return refuse(zodivev::UnmappedPortText(shown, error));
  s->course->Tally().Device(device);

  const int64_t started = NowMs();
  std::string told;  // the fault last said while waiting
  for (;;) {
    DWORD code = 0;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->device = device;
      HANDLE h = OpenDevice(device, s->mode, s->timeoutMs, &code);
      if (h != INVALID_HANDLE_VALUE) {
        s->handle = h;
        s->open = true;
      }
    }
    s->course->Progress();
    if (code == 0) break;
    std::string text = "cannot open " + Shown(device) + " for " + shown + ": " + Reason(code);
    if (code == ERROR_FILE_NOT_FOUND && zodivev::portmap::ComNumber(s->name) > 0 &&
        !zodivev::portmap::IsMapped(s->name))
      text += "; to use another port, map it: --port-map " + s->name + "=COM7";
    if (once) {
      Status(text);
      return 0;
    }
    if (!MendsWithTime(code)) return refuse(text);
    // Said once, and again only when the reason changes.
    if (text != told) {
      Status(text + "; waiting for it");
      s->course->Waiting(Shown(device) + ": " + ShortReason(code));
      told = text;
    }
    Sleep(kOpenRetryMs);
  }
  s->course->Opened();
  if (!told.empty()) {
    Status("port " + shown + ": " + Shown(device) + " is open, after " +
           std::to_string((NowMs() - started + 500) / 1000) + " s of waiting");
  }
  return 1;
}

int CCommPort::SetTimeOut(int milliseconds) {
  std::lock_guard<std::mutex> guard(state_->lock);
  int floor = state_->modeOk ? MinReadTimeoutMs(state_->mode) : 1;
  state_->timeoutMs = std::max(milliseconds, floor);
  if (state_->handle != INVALID_HANDLE_VALUE) ApplyTimeouts(state_->handle, state_->timeoutMs);
  return 1;
}

int CCommPort::Read(char* buffer, int count, int) {
  State* s = state_;
  // Each return is a pass of the caller's loop: the sign that it is alive.
  struct CReturned {
    zodivev::portwatch::CPortCourse* course;
    ~CReturned() { course->Progress(); }
  } returned{s->course.get()};
  int64_t deadline;
  HANDLE h;
  std::string note;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (buffer != nullptr && count > 0) {
      if (int n = s->TakeAhead(buffer, count); n > 0) return n;
    }
    deadline = NowMs() + s->timeoutMs;
    note = s->Recover();
    h = s->handle;
  }
  if (!note.empty()) Status(note);
  if (buffer == nullptr || count <= 0 || h == INVALID_HANDLE_VALUE) {
    // Not open or failed: the time-out passes all the same, so that the
    // caller's loop never spins.
    int64_t left = deadline - NowMs();
    if (left > 0) Sleep(static_cast<DWORD>(left));
    return 0;
  }
  // The bytes that are there already come in one read (the port's time-out
  // never holds it back: they are all there); with none there, one byte is
  // waited for, at most the time-out. The port's time-outs stay those of a
  // plain read, which every driver (and Wine) keeps alike.
  char burst[kReadAheadBytes];
  DWORD want = 1;
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(h, &errors, &status) && status.cbInQue > 0)
    want = std::min<DWORD>(status.cbInQue, kReadAheadBytes);
  OVERLAPPED ov{};
  ov.hEvent = s->readEvent;
  ResetEvent(ov.hEvent);
  DWORD got = 0;
  BOOL done = ReadFile(h, burst, want, &got, &ov);
  DWORD code = done ? ERROR_SUCCESS : GetLastError();
  if (!done && code == ERROR_IO_PENDING) {
    // The port's own time-out ends the read; the wait's limit is only for a
    // driver that ignores it.
    int64_t left = deadline - NowMs();
    DWORD limit = static_cast<DWORD>(left > 0 ? left : 0) + 1000;
    if (WaitForSingleObject(ov.hEvent, limit) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
    done = GetOverlappedResult(h, &ov, &got, TRUE);
    code = done ? ERROR_SUCCESS : GetLastError();
  }
  if (done && got > 0) {
    s->course->BytesRead(static_cast<int>(got));
    std::lock_guard<std::mutex> guard(s->lock);
    std::memcpy(s->ahead, burst, got);
    s->aheadAt = 0;
    s->aheadEnd = static_cast<int>(got);
    return s->TakeAhead(buffer, count);
  }
  // Nothing came. The time-out passing is no failure of the port, whichever
  // way the driver reports it; Wine on a pseudo-terminal also reports an
  // empty read as the end of the file, at once. Either way the rest of the
  // time-out is waited out, so that the caller's loop never spins.
  bool quiet = done || code == ERROR_TIMEOUT || code == WAIT_TIMEOUT || code == ERROR_SEM_TIMEOUT ||
               code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE ||
               code == ERROR_OPERATION_ABORTED;
  if (!quiet) {
    std::lock_guard<std::mutex> guard(s->lock);
    s->lost = true;
    s->lostCode = code;
  }
  int64_t left = deadline - NowMs();
  if (left > 0) Sleep(static_cast<DWORD>(left));
  return 0;
}

int CCommPort::Write(char* data, int count, int) {
  if (data == nullptr || count <= 0) return 0;
  State* s = state_;
  std::lock_guard<std::mutex> guard(s->lock);
  if (s->handle == INVALID_HANDLE_VALUE || s->lost) return 0;
  OVERLAPPED ov{};
  ov.hEvent = s->writeEvent;
  ResetEvent(ov.hEvent);
  DWORD sent = 0;
  BOOL done = WriteFile(s->handle, data, static_cast<DWORD>(count), &sent, &ov);
  DWORD code = done ? ERROR_SUCCESS : GetLastError();
  if (!done && code == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, kWriteStallMs + 1000) != WAIT_OBJECT_0)
      CancelIoEx(s->handle, &ov);
    done = GetOverlappedResult(s->handle, &ov, &sent, TRUE);
    code = done ? ERROR_SUCCESS : GetLastError();
  }
  if (!done && code != ERROR_OPERATION_ABORTED) {
    s->lost = true;
    s->lostCode = code;
  }
  s->course->BytesWritten(data, count, static_cast<int>(sent));
  return static_cast<int>(sent);
}

namespace zodivev {

// The driver says at SetCommState what it cannot do; any rate may be tried.
bool SerialSpeedSupported(long baud) { return baud > 0; }

}  // namespace zodivev

namespace zodivev {
namespace portwatch {

std::string ModuleOfAddress(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module))
    return "";
  char path[MAX_PATH] = "";
  if (GetModuleFileNameA(module, path, sizeof path) == 0) return "";
  char base[256];
  module_interface::BaseNameOf(path, base, sizeof base);
  return base;
}

}  // namespace portwatch
}  // namespace zodivev
