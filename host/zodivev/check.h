// SPDX-License-Identifier: Apache-2.0
// The commissioning checks that a host can make, shared by `zodivev check`
// (what the host knows of a module: that it loads, its interface, what it
// asks for at start, the run folder and the port map) and by a plug-in's own
// tool, which adds what only the plug-in knows (its settings, files and
// timing). The findings shared by every platform are in check.cpp;
// what each platform gives them in posix/check_posix.cpp or win32/check_win32.cpp:
// its files, its port names, how it runs command files and how the host's
// pipe is reached.
#pragma once

#include <string>
#include <vector>

#include "host/lib/checking.h"
#include "host/zodivev/module_loader.h"

namespace zodivev {
namespace check {

// The findings, one a line on stdout: "ok: ", "note: " or "problem: ".
class CReport {
 public:
  void Ok(const std::string& text) { Line("ok: ", text); }
  void Note(const std::string& text) { Line("note: ", text); }
  void Problem(const std::string& text) {
    ++problems_;
    Line("problem: ", text);
  }
  int problems() const { return problems_; }

 private:
  static void Line(const char* prefix, const std::string& text);
  int problems_ = 0;
};

struct CCheckOptions {
  std::string workdir = ".";
  std::string windowsDir;
  std::string runDir;
  std::string module;
  std::string moduleNotFound;       // why FindModule found no module file
  std::vector<std::string> mapped;  // the names given to --port-map
};

// ---- Shared by every platform (check.cpp) -------------------------------------

// The options of `check` (those of run, one module). Paths are made absolute
// as run makes them. 0: go on; 1: done (help shown); 2: bad usage.
int ParseCheckOptions(const std::vector<std::string>& args, CCheckOptions* o);

// The module file: that it loads and exports exactly the plug-in interface.
// false, when it does not load or lacks part of the interface: it is no
// plug-in, and the check goes no further.
bool CheckModule(CReport* r, const CCheckOptions& o, CLoadedModule* module);

// Changes into the working directory; its absolute path in `workdir`. Notes
// on the user the check runs as. false (a problem told) when it cannot.
bool CheckWorkdir(CReport* r, const CCheckOptions& o, std::string* workdir);

// The port `port` in `mode`: what the mode means, the device the name maps
// to and whether it opens (tried and closed again). Needs the checking mode
// with collectStatus: the port's own lines become findings.
void CheckPort(CReport* r, const CCheckOptions& o, const std::string& port,
               const std::string& mode);

// Starts `module` (DllInit) in the host library's checking mode: its
// settings file is read and never written, its status lines are collected
// (TakeStatusLines) and the port it asks for is held, not opened. Waits at
// most `ms` for that request; false when the module asked for no port. The
// module's workers run on (one held in its port's Open): the process then
// ends with std::_Exit, without running the module's destructors.
bool StartHeld(const CLoadedModule& module, int ms, CPortRequest* request);

// The last line, and the exit code: 0 when a start of `module` in `workdir`
// would work, 1 when a problem was found.
int Conclude(const CReport& r, const std::string& module, const std::string& workdir);

// `text` with control bytes shown as \xNN.
std::string Shown(const char* text);

// ---- Given by the platform's part ------------------------------------------

bool IsDirectory(const std::string& path);
// Whether anything (file, directory, device) has that name.
bool PathExists(const std::string& path);

// Changes into `dir`; the absolute path of it in `workdir`, or the reason.
bool EnterWorkdir(const std::string& dir, std::string* workdir, std::string* why);
// Notes on the user the check runs as (whose rights it sees).
void CheckUser(CReport* r);

// The device as people name it (COM12 for \\.\COM12).
std::string ShownDevice(const std::string& device);
// How the port name came to its device: " (--port-map)" or the rule for an
// unmapped name.
std::string PortOrigin(bool mapped);
// How the host opens a port, e.g. "exclusively, raw".
extern const char kOpenedHow[];
// Notes on a resolved device before it is opened (a stable name to use).
void NoteDeviceNames(CReport* r, const std::string& device);
// Notes on a device that would not open (who holds it).
void NoteDeviceHolders(CReport* r, const std::string& device);

// The folders of the working directory named LOG in any case, and the one
// the plug-in writes to (empty `found` when there is none).
void FindLogFolders(std::vector<std::string>* found, std::string* used);
// How to make the LOG folder in `workdir`.
std::string MakeLogFolderHint(const std::string& workdir);
// The folder of the message files when --windows-dir is not given.
std::string DefaultWindowsDir(const std::string& workdir);
// The module's pipe (named after `module`): whether a start can serve it.
void CheckPipe(CReport* r, const CCheckOptions& o, const std::string& workdir,
               const std::string& module);

// The command interpreter that runs a plug-in's command files, and what a
// command file for it is called: "/bin/sh", "shell script".
extern const char kInterpreter[];
extern const char kScriptKind[];
// How a command file hands its arguments on to a program.
extern const char kWrapperExample[];

// The command file `name` as the process runner finds it: its full path,
// and whether it is a regular file. false when there is none. May note what
// a person would not expect (which of two files is run).
bool FindCommandFile(CReport* r, const std::string& name, std::string* file, bool* regular);
// The problem of a missing command file: `missing` is what is lost without
// it, `sample` the sample to start from.
std::string MissingCommandFile(const std::string& name, const std::string& missing,
                               const std::string& sample);
// The interpreter's own judgement of a readable, non-binary command file
// (`missing`: what is lost when it does not run). true when a problem was
// reported.
bool JudgeScript(CReport* r, const std::string& file, const std::string& missing,
                 const std::string& content);

}  // namespace check
}  // namespace zodivev
