// SPDX-License-Identifier: Apache-2.0
// What zodivev run does alike on every platform: loading the modules and
// starting each with a pipe of its own (posix/cmd_run_posix.cpp and
// win32/cmd_run_win32.cpp do the rest: folders, signals, the end).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/zodivev/module_loader.h"

namespace zodivev {

// Loads the modules at `paths` (absolute) for a run: each must export
// DllInit, and no two may share a name, which would give them one settings
// file. false, told with Complain, when one cannot be used.
bool LoadRunModules(const std::vector<std::string>& paths, std::vector<CLoadedModule>* modules);

// zodivev run --realtime=PRIORITY (0: not given): turns real-time priority
// on for the threads that use the modules' ports, and says in one status
// line what they get, or why they cannot have it (the host then runs on at
// normal priority). From the main thread, before StartRunModules.
void StartRealtime(int priority);

// Gives each module its pipe service at `pipePath(baseName)`, serves the
// pipe of each that exports DllLoop, then starts them all with DllInit, in
// order. The services and the start blocks live until the process ends.
// false, told with Complain, when a pipe cannot be served; no module has
// started then. From the main thread, once.
bool StartRunModules(std::vector<CLoadedModule>* modules,
                     const std::function<std::string(const std::string& baseName)>& pipePath);

}  // namespace zodivev
