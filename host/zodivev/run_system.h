// SPDX-License-Identifier: Apache-2.0
// What zodivev run takes from the system (posix/cmd_run_posix.cpp,
// win32/cmd_run_win32.cpp): the steps of a run and their order, its options
// and its messages are cmd_run.cpp's, the same on every platform; each system
// gives only these primitives.
#pragma once

#include <string>
#include <vector>

#include "host/zodivev/module_loader.h"
#include "host/zodivev/run_options.h"

namespace zodivev {

// The system's words in the run's messages.
struct CRunWords {
  const char* moduleExample;  // a module file as the system names it: "ORVALDIX.so"
  const char* howToStop;      // "Ctrl-C or SIGTERM"
};
extern const CRunWords kRunWords;

// What this system's run cannot do with the options given. false, told with
// Complain, when one asks for it.
bool RefuseRunOptions(const CRunOptions& options);

// --windows-dir when none is given: "" leaves the message files where the
// system keeps them. After the host has entered its working folder.
std::string DefaultWindowsDir();

// Makes the host's working folder `path` the current one, and watches it
// from then on where the system can (made again, it is entered again).
// false with the system's reason in `error`.
bool EnterWorkingFolder(const std::string& path, std::string* error);

void SetEnvironment(const char* name, const std::string& value);

// Whether the working folder holds the folder of the event files and the day
// log (LOG, in any case); MakeLogFolder makes it: false with the system's
// reason in `error`, `nameTaken` when something else stands at its name.
bool HasLogFolder();
bool MakeLogFolder(std::string* error, bool* nameTaken);

// Takes the stop signals and a port's fault for the main thread, and gives
// the ports up on every way out of the process. Before any thread starts.
// false, told with Complain, when they cannot be had.
bool TakeStopSignals();

// The line trace of --trace and the status socket, where the system has
// them (a system without refuses their options in RefuseRunOptions). false,
// told with Complain, when one cannot be started.
bool StartRunTrace(const CRunOptions& options);
bool ServeStatus(const CRunOptions& options, const std::vector<CLoadedModule>& modules);

// Where module `baseName`'s pipe is served.
std::string RunPipePath(const CRunOptions& options, const std::string& baseName);

// How the run's wait ended: a port that failed for good, or a stop, said as
// `what` ("SIGTERM received").
struct CRunStop {
  bool portFault = false;
  std::string what;
};

// Waits, with the modules started, until the run is to stop; keeps the
// service manager told and the LOG folder there (MakeMissingLogFolder)
// meanwhile where the system has them.
CRunStop WaitForStop();

// Tells the service manager, where there is one, that the host stops (with
// `status` as its last status when not empty).
void TellStopping(const std::string& status);

// Ends the process with `exitCode`: the ports given up, the pipes and the
// status socket closed, what is queued written out unless the output has
// stalled. The workers cannot be stopped: the process ends without running
// the modules' destructors under their feet. `exitCode`, for the caller to
// return should the system not end the process at once.
int EndRun(int exitCode);

// cmd_run.cpp's, for the system's wait: makes the LOG folder when it is
// missing, and says so, or why it cannot be made.
void MakeMissingLogFolder();

}  // namespace zodivev
