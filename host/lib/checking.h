// SPDX-License-Identifier: Apache-2.0
// Inside the host library: where the checking mode (hostlib.h) changes what
// the host's classes do.
#pragma once

#include <string>

namespace zodivev {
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
