// SPDX-License-Identifier: Apache-2.0
// The parts of zodivev run that cmd_run.cpp puts in order: loading the
// modules and starting each with a pipe of its own (the system's folders,
// signals and end are run_system.h's).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/zodivev/module_loader.h"
#include "host/zodivev/run_options.h"

namespace zodivev {

// The options of zodivev run parsed, their status format set, and at least
// one module named (`example`: a module file as this platform names it, for
// the complaint). false when the run ends here, its exit code in `exitCode`:
// 0 after --help, 2 for bad usage (explained on stderr).
bool ParseRunCommand(const std::vector<std::string>& args, const char* example,
                     CRunOptions* options, int* exitCode);

// Finds the module files named, each relative to where the host was started,
// and makes --windows-dir absolute, before the host leaves that folder.
// false, told with Complain, when a module is not there.
bool FindRunModules(CRunOptions* options);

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

// Says that the host runs `count` modules and how to stop it (`howToStop`:
// "Ctrl-C or SIGTERM"); the version first, so that the journal says which
// build ran.
void SayRunning(size_t count, const char* howToStop);

// A port failed for good: waits a little for the module's own word on it,
// which comes right after the port's, then says that the host stops with
// exit code 2. The fault's message.
std::string SayPortFault();

}  // namespace zodivev
