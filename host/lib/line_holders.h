// SPDX-License-Identifier: Apache-2.0
// Who holds a serial line: the one judgement that zodivev ports, zodivev
// check and a port's open that the device refused share, so that they never
// disagree. Only looked at, never opened (opening a serial port raises DTR
// and RTS, which resets some devices).
#pragma once

#include <string>
#include <vector>

#include "frame/host/host_api.h"

namespace zodivev {

struct CLineHolders {
  // The other processes that hold the device open or locked, as "pid 812
  // (minicom)", "pid 9 (zodivev, FLOCK lock)": as far as this user can see
  // (root sees all; a lock is seen whoever holds it). Never this process
  // nor the far end below.
  std::vector<std::string> others;
  // The maker of a pseudo-terminal pair that holds its other end, such as
  // panel-sim --pty: "pid 77 (panel-sim)", "" for none. It does not keep a
  // host from the line: it is the far end of it.
  std::string farEnd;
  // This process's own port on the device, "module ALPHA's port COM2", ""
  // for none.
  std::string thisHost;
};

// The device a path leads to, links followed ("" when it leads nowhere):
// what the holders are looked up by.
ZODIVEV_API std::string RealDevicePath(const std::string& path);

// Any thread; scans /proc, so not for every read.
ZODIVEV_API CLineHolders LineHolders(const std::string& device);

// What keeps a busy device from being opened, in words a person can act on;
// `exclusive`: the open itself was refused (TIOCEXCL), not the lock. Names
// this host's own port, or the others, or else says that nobody holds it
// and why it is still refused.
ZODIVEV_API std::string BusyText(const CLineHolders& holders, bool exclusive);

}  // namespace zodivev
