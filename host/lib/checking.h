// SPDX-License-Identifier: Apache-2.0
// Looking at a module without running it: the checking mode of the host's
// classes, for the commands that look at a module's start or read its
// settings without running it (zodivev check, and ORVALDIX's own tool).
// The classes then do what a start asks of them, but hold nothing and write
// nothing.
#pragma once

#include <string>
#include <vector>

#include "frame/host/host_api.h"

namespace zodivev {

// ---- For the commands that look -----------------------------------------------

// Set once, before any module runs.
struct CCheckingMode {
  // A profile reads its file and never writes it, nor makes it: a missing
  // file reads as the empty file a start makes (when its folder takes a new
  // file; otherwise OpenProfile fails as at a start), and a write is seen by
  // the same object's later reads only.
  bool readOnlyProfiles = false;
  // Status lines are kept for TakeStatusLines instead of printed.
  bool collectStatus = false;
  // CCommPort::Open records the port and mode it was asked for
  // (WaitForPortRequest) and never returns: the module gets no further than
  // asking for its port, and the device is not held.
  bool holdPortOpens = false;
};
ZODIVEV_API void SetCheckingMode(const CCheckingMode& mode);

struct CStatusLine {
  std::string source;  // the module's name, or "zodivev" for the host's own
  std::string text;    // as it is shown (control bytes escaped)
};
// The status lines collected since the last call, oldest first.
ZODIVEV_API std::vector<CStatusLine> TakeStatusLines();

struct CPortRequest {
  std::string port;  // the name, as the module gave it (trimmed)
  std::string mode;  // the mode text, as the module gave it
};
// Waits at most `milliseconds` for the first CCommPort::Open that the
// checking mode holds. false when none came.
ZODIVEV_API bool WaitForPortRequest(int milliseconds, CPortRequest* request);

// Opens `port` in `mode` as CCommPort::Open does (never held), and closes it
// again. Trouble is told in status lines. true when it opened.
ZODIVEV_API bool TryPort(const std::string& port, const std::string& mode);

// ---- Inside the host library: where the mode changes what the classes do ----

namespace checking {

bool ReadOnlyProfiles();
// In the checking mode: keeps the line and returns true (it is not printed).
bool CollectStatus(const std::string& source, const std::string& shown);
// Called first by CCommPort::Open. With holdPortOpens (and outside TryPort)
// records the request and never returns.
void HoldPortOpen(const std::string& port, const std::string& mode);
// Whether this thread's CCommPort::Open is TryPort's: that one tries once
// and says why it failed, instead of waiting for the device.
bool TryingPort();

}  // namespace checking
}  // namespace zodivev
