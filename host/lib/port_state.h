// SPDX-License-Identifier: Apache-2.0
// How each module's port fares, for the program: the host knows a module's
// link only through its port (what it reads and writes, and whether its user
// keeps calling Read), and that is what the service manager is told (zodivev
// run under systemd). Also the fault of a port that no waiting mends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/host/host_api.h"
#include "host/lib/host_status.h"

namespace zodivev {

struct CPortState {
  std::string module;           // base name of the module that made the port, "" when unknown
  std::string port;             // the port name as the module gave it
  bool open = false;            // the device is open now
  std::string waiting;          // when not open: what the port waits for, and why
  uint64_t frames = 0;          // frames handled: a lone ACK written after bytes came in
  int64_t lastFrameTime = 0;    // wall-clock time (time_t) of the last of them, 0 for none
  int64_t msSinceRead = -1;     // since a byte last came from the line, -1 for never
  int64_t msSinceProgress = 0;  // since a Read returned or a waiting open was tried
  // While a Read waits for bytes: until its time-out ends. Such a read counts
  // as progress until then (it is not counted in msSinceProgress either).
  int64_t msAliveFor = 0;
  // For the status socket (host_status.h); times in wall-clock microseconds
  // since the epoch, 0 for never.
  std::string device = "";       // the device the name resolved to, "" before
  std::string state = "closed";  // "open", "waiting", "failed" or "closed"
  std::string reason = "";       // why, when waiting or failed
  int64_t sinceUs = 0;           // when the state began
  uint64_t reopens = 0;          // opens after the device was lost
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  int64_t lastReadUs = 0;
  int64_t lastWrittenUs = 0;
  // The frame-to-ACK times (hoststatus::kFrameAckBoundsMs): how many fell
  // in each bucket (not cumulative), their sum, and those over kAckLateMs.
  uint64_t ackBuckets[hoststatus::kFrameAckBuckets] = {};
  uint64_t ackSumUs = 0;
  uint64_t acksLate = 0;
};
// Every port that a module made and that still exists, oldest first. Any
// thread; never waits for a port's user.
ZODIVEV_API std::vector<CPortState> PortStates();
// One short line: "ORVALDIX COM2: open, 3 events, last 14:02:11, panel
// polling". The panel counts as polling while a byte came within
// kPanelQuietMs.
ZODIVEV_API std::string DescribePort(const CPortState& state);
constexpr int64_t kPanelQuietMs = 30000;

// A port that no waiting mends (an unmapped name, a mode that does not
// parse, a file that is no serial device) makes CCommPort::Open fail at
// once; every other fault is waited out. `notify` is called once, from the
// thread whose Open failed, right after the first such failure (also when
// it came before the call). Outside TryPort and the checking mode.
ZODIVEV_API void SetPortFaultNotifier(void (*notify)());
// Whether a port failed for good; then its message in `message`. Waits at
// most `saidMs` for the module's own word on it (its next status line from
// the thread whose Open failed), so that the line is out before the host
// ends.
ZODIVEV_API bool PortFault(std::string* message, int saidMs = 0);

// Gives up the exclusive hold of every open port (TIOCEXCL and the lock)
// without closing it, for a process that ends without closing its ports
// (its workers still use them): the next host, also as an unprivileged
// user, opens the line at once. Async-signal-safe; any thread. Nothing to do
// on Windows, where the hold ends with the process.
ZODIVEV_API void ReleasePorts();

}  // namespace zodivev
