// SPDX-License-Identifier: Apache-2.0
// Hand-offs to a site's command files (the module's batch file per event,
// kjarun.cmd for the watchdog's alarm): started detached, and every way one
// goes wrong said in the host's status, so that a site whose hand-off fails
// sees it instead of a quiet service.
#pragma once

#include <string>

class CHostService;

namespace handoff {

// What a child of the plug-in finds in its environment, so that a recipe
// serving several modules knows whose event or alarm it has: each variable
// set when its fact is known and a safe word (letters, digits, '.', '_',
// '-'; at most 64), else left out, the host's own variable of that name
// too, so that no stale value from the host's start reaches the child.
constexpr char kModuleVariable[] = "ORVALDIX_MODULE";         // ORVALDIX, ABC
constexpr char kEventTypeVariable[] = "ORVALDIX_EVENT_TYPE";  // alarm, ..., watchdog
constexpr char kKeyVariable[] = "ORVALDIX_KEY";               // the alarm key, decimal
struct CChildFacts {
  std::string module;     // the module's base name, from its file name
  std::string eventType;  // the event type's name, lower case
  std::string key;        // the key of the command line
};

// Starts `commandLine` detached. When it cannot be started, one status line
// at once: "cannot start ORVALDIX.BAT: No such file or directory (key 8000,
// event 6584A3F0)"; when it ends with a non-zero exit code or a signal, one
// line from the platform's thread: "ORVALDIX.BAT 8000 ./LOG/6584A3F0.MSG
// ended with exit code 1 (key 8000, event 6584A3F0)". `shownLine` is the
// command as the lines show it; `what` says what it was started for. `host`
// must outlive the child (the host's service object lives as long as the
// process). Returns true when it was started.
//
// The child's environment is the host's, and it tells the child what its
// arguments do not: which module started it and for what (CChildFacts).
bool Start(const char* commandLine, const char* shownLine, const char* what, CHostService* host,
           const CChildFacts& facts);

// One status line when the command file `program` could not be started
// now: a blank in its name (a command line splits there), missing, not a
// file, not readable; or, when it can be started, CRLF line ends that its
// interpreter takes as part of each line. `consequence` says what follows
// from a file that cannot be started ("events are written but not handed
// on"). Returns true when a line was shown.
bool SayProblem(const char* program, const char* consequence, CHostService* host);

// What is wrong with a command file's name that the plug-in builds from the
// module's name: "" when nothing, else the problem and its fix ("its name
// holds a blank ...; rename ...").
std::string NameProblem(const char* program);

}  // namespace handoff
