// SPDX-License-Identifier: Apache-2.0
// Inside the host library: why this process may not open a device, in the
// words of what the kernel weighed (the device's owner, group and mode
// against the process's user and groups) and what would mend it.
#pragma once

#include <string>

#include "frame/host/host_api.h"

namespace zodivev {
namespace deviceaccess {

// "permission denied (the device is root:dialout 0660; user ... is in group
// ...; ...)", for an open of `device` that was refused.
std::string DeniedReason(const std::string& device);

// Whether `user` (with the groups the user database gives it) may read and
// write `device` by its owner, group and mode: "" when so, else that it
// cannot and what would mend it, in DeniedReason's words ("user zodivev
// cannot open it; only its owner root may use it: a udev rule ...").
// Access control lists and security modules are not weighed.
// For zodivev ports, which asks on behalf of the service's user.
ZODIVEV_API std::string RefusalFor(const std::string& device, const std::string& user);

}  // namespace deviceaccess
}  // namespace zodivev
