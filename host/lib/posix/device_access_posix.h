// SPDX-License-Identifier: Apache-2.0
// Inside the host library: why this process may not open a device, in the
// words of what the kernel weighed (the device's owner, group and mode
// against the process's user and groups) and what would mend it.
#pragma once

#include <string>

namespace zodivev {
namespace deviceaccess {

// "permission denied (the device is root:dialout 0660; user ... is in group
// ...; ...)", for an open of `device` that was refused.
std::string DeniedReason(const std::string& device);

}  // namespace deviceaccess
}  // namespace zodivev
