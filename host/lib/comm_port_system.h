// SPDX-License-Identifier: Apache-2.0
// Inside the host library: what CCommPort takes from the system, each
// system's own (posix/comm_port_posix.cpp, win32/comm_port_win32.cpp): open
// a device with the line's settings, wait for bytes and take them, write,
// close, and the words for what went wrong. What to do about it (wait for a
// device that is not there yet, reopen one that went, the read-ahead, the
// port's course) is comm_port.cpp's, the same on every system.
#pragma once

#include <string>

#include "host/lib/deadline.h"
#include "host/lib/serial_mode.h"

namespace zodivev {
namespace commport {

// A write that makes no progress for this long gives up: the line has no
// flow control, so only a stuck driver or an unread pseudo-terminal gets
// here, and the writer (receive loop or watchdog) must not hang on it.
constexpr int kWriteStallMs = 500;
// What one read from the device takes at most: a frame is at most 258
// bytes, so one read takes a whole burst and the plug-in's one-byte reads
// of it cost no system call each.
constexpr int kReadAheadBytes = 1024;

// An open device, the system's own. Its user (CCommPort) holds the port's
// lock for every call but WaitForBytes, and closes it only while no
// WaitForBytes runs on it.
struct CDevice;

// How a step with the device ended. `fault` is the system's error code
// (errno; GetLastError() on Windows), 0 for a hang-up.
struct CStep {
  enum Kind {
    kDone,   // bytes are there to take, were taken or were written
    kQuiet,  // nothing came, and nothing is wrong with the device
    kAgain,  // nothing to take after all: again, while there is time
    kGone,   // the device went away
  };
  Kind kind = kDone;
  int bytes = 0;
  int fault = 0;
};

// Opens `path` for the line `mode`: exclusive, raw, no flow control, both
// ways flushed; where the system keeps a read time-out in the device, reads
// end after `readTimeoutMs`. nullptr with *fault set on failure. *pty: the
// line is a pseudo-terminal, which carries 8 data bits without parity
// whatever it is told.
CDevice* OpenDevice(const std::string& path, const CSerialMode& mode, int readTimeoutMs, int* fault,
                    bool* pty);
void CloseDevice(CDevice* device);
void SetReadTimeout(CDevice* device, int milliseconds);

// Waits for bytes until `deadline`, without the port's lock. kDone: there
// are bytes for TakeBytes.
CStep WaitForBytes(CDevice* device, const CDeadline& deadline);
// Takes up to `size` of the bytes a WaitForBytes found into `into`: kDone
// with how many.
CStep TakeBytes(CDevice* device, char* into, int size);
// Writes `count` bytes, giving up after kWriteStallMs without progress:
// kDone or kGone with the bytes that went out.
CStep WriteBytes(CDevice* device, const char* data, int count);

// What `path` stands for, the same for every name of one device: a link's
// target (/dev/serial/by-id/... and /dev/ttyUSB0 are one), the path itself
// when it leads nowhere yet.
std::string DeviceIdentity(const std::string& path);
// The device as people name it: COM12 for \\.\COM12.
std::string ShownDevice(const std::string& path);
// Why `path` cannot be opened, in words a person can act on; a hint in
// parentheses where there is one.
std::string OpenFaultText(int fault, const std::string& path);
// Whether waiting may mend the fault of an open (missing, busy, not
// permitted, an adapter still being set up); not when the name is no serial
// port or the driver refuses the mode.
bool MendsWithTime(int fault);
// Whether the fault says that no device has the name; then MapHint(port)
// tells how to map the port to another one.
bool NoSuchDevice(int fault);
std::string MapHint(const std::string& port);
// The identity of `path` when it is a symbolic link ("" when it is not): a
// link made anew has another. A vanished pseudo-terminal comes back only
// through such a link.
std::string LinkIdentity(const std::string& path);

// The status line of a device that went: "port <port> (<device>) ...; " up to
// what happens next, which ReopenText says for a device that is tried again.
std::string GoneText(const std::string& port, const std::string& path, int fault);
std::string ReopenText(int intervalMs);
// What the port's course waits for once the device went.
std::string GoneWaiting(const std::string& path, int fault);
// The status line of a device that is open again.
std::string BackText(const std::string& port, const std::string& path);

}  // namespace commport
}  // namespace zodivev
