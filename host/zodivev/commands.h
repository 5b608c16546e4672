// SPDX-License-Identifier: Apache-2.0
// The zodivev program's commands. Each takes the arguments after its name
// and returns the process exit code (0 done, 1 a problem found, 2 bad usage
// or a failure to start). Their messages name the program that runs them
// (cmdline::Running()): zodivev, or a plug-in's own tool that shares them.
#pragma once

#include <string>
#include <vector>

namespace zodivev {

int RunCommand(const std::vector<std::string>& args);        // zodivev run
int ConfigureCommand(const std::vector<std::string>& args);  // zodivev configure
int PortsCommand(const std::vector<std::string>& args);      // zodivev ports
// The option lines of ports' usage, made from its options' table (POSIX).
std::string PortsOptionsHelp();
int CheckCommand(const std::vector<std::string>& args);   // zodivev check
int StatusCommand(const std::vector<std::string>& args);  // zodivev status

// Serial devices, as ports and check see them (posix/cmd_ports_posix.cpp,
// win32/cmd_ports_win32.cpp; who holds one: host/lib/line_holders.h).
// Neither opens the device.
// The /dev/serial/by-id links that lead to `device`, sorted.
std::vector<std::string> StableNames(const std::string& device);

}  // namespace zodivev
