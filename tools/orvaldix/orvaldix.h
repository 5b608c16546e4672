// SPDX-License-Identifier: Apache-2.0
// orvaldix, ORVALDIX's own tool: the commands that need the plug-in's code
// (built from the same objects as the module) and the host's library. Each
// takes the arguments after its name and returns the process exit code (0
// done, 1 a problem found, 2 bad usage or a failure to start).
#pragma once

#include <string>
#include <vector>

namespace orvaldix {

int DecodeCommand(const std::vector<std::string>& args);  // orvaldix decode
int CheckCommand(const std::vector<std::string>& args);   // orvaldix check

}  // namespace orvaldix
