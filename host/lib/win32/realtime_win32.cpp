// SPDX-License-Identifier: Apache-2.0
// zodivev run --realtime on Win32: refused, and the host runs on at normal
// priority. The system's nearest thing, THREAD_PRIORITY_TIME_CRITICAL, has
// no priority number to give and nothing that bounds what such a thread
// takes from the rest of the machine; the Linux build has both.
#include <string>

#include "host/lib/realtime.h"

namespace zodivev {

bool EnableRealtime(int, std::string* why) {
  if (why != nullptr) *why = "the Windows build has no real-time threads";
  return false;
}

namespace realtime {

// No thread is ever raised, so a port's reader needs no flood guard.
void OnPortUse(const std::string&) {}
bool ThreadIsRealtime() { return false; }

}  // namespace realtime
}  // namespace zodivev
