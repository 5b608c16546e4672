// SPDX-License-Identifier: Apache-2.0
// Inside the host library: how each port fares, as its CCommPort sees it,
// for the service manager's view (PortStates in port_state.h), and the fault
// of a port that no waiting mends (PortFault).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/lib/host_status.h"
#include "host/lib/port_state.h"

namespace zodivev {
namespace portwatch {

// One port's course. Made by the CCommPort it belongs to and registered for
// as long as it lives. The counters are atomics, so that reading them never
// waits for a port whose user is stuck in a call.
class CPortCourse {
 public:
  // `module`: the base name of the module that made the port ("" when not
  // known); `port`: the port name as the module gave it.
  CPortCourse(std::string module, std::string port);
  ~CPortCourse();
  CPortCourse(const CPortCourse&) = delete;
  CPortCourse& operator=(const CPortCourse&) = delete;

  // A Read returned, or an open of a port that waits for its device was
  // tried: the port's user is alive.
  void Progress();
  // A Read waits for bytes for `ms` at most: its user counts as alive until
  // then (a silent line's read may wait until the next poll is due).
  void WaitsFor(int64_t ms);
  // The device is open (again), or it is not open and `what` says what the
  // port waits for ("/dev/ttyUSB0: no such device").
  void Opened();
  void Waiting(const std::string& what);
  // Bytes that came from the line; `waited`: taken by a read that waited
  // for them, so that they came just now (a read that does not wait takes
  // what came at some time before: no frame's end is timed by those).
  void BytesRead(int count, bool waited);
  // A write of `count` bytes of which `sent` went out. A lone ACK after
  // bytes came in is a frame handled.
  void BytesWritten(const char* data, int count, int sent);
  // The status socket's counts of the port.
  hoststatus::CPortTally& Tally() { return tally_; }

  // The course as it stands at `nowMs` (steady clock).
  CPortState Snapshot(int64_t nowMs);
  const std::string& Module() const { return module_; }
  const std::string& Port() const { return port_; }

 private:
  std::string module_;
  std::string port_;
  std::atomic<int64_t> lastProgressMs_;
  std::atomic<int64_t> waitEndMs_{0};
  std::atomic<int64_t> lastReadMs_{-1};
  std::atomic<int64_t> lastFrameTime_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> readSinceAck_{false};
  // When the last bytes a read waited for came (steady µs), 0 once the
  // ACK after them was timed.
  std::atomic<int64_t> frameEndUs_{0};
  std::mutex lock_;  // guards the two below; never held while waiting
  bool open_ = false;
  std::string waiting_ = "not opened yet";
  hoststatus::CPortTally tally_;
};

// The base name of the module whose code holds `address`: "ORVALDIX" for
// an address in .../ORVALDIX.so; "" when it cannot be told. Each system
// says how (posix/module_identity_posix.cpp, win32/module_identity_win32.cpp).
std::string ModuleOfAddress(const void* address);

// The port name of `module`'s one port; "" when it has none or several.
// Never waits for a port's user.
std::string PortOfModule(const std::string& module);

// CCommPort::Open failed for good (what `message` says, already shown).
// Recorded for PortFault, and the notifier is told. The module's own word
// on it is taken to be its next status line from this thread.
void FatalOpen(const std::string& message);
// Called for each status line a module shows: completes a fault of this
// thread's Open.
void ModuleSpoke();

}  // namespace portwatch
}  // namespace zodivev
