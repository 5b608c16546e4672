// zodivev check: the findings that every platform shares (check_findings.cpp)
// and what each platform's part gives them (cmd_check.cpp on POSIX,
// win32/cmd_check_win32.cpp on Windows): its files, its port names, how it
// runs the command files and how the host's pipe is reached.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
  std::vector<std::string> mapped;  // the names given to --port-map
};

// `text` with control bytes shown as \xNN.
std::string Shown(const char* text);

// ---- Given by the platform's part ------------------------------------------

// The command interpreter that runs the plug-in's command files, and what a
// command file for it is called: "/bin/sh", "shell script".
extern const char kInterpreter[];
extern const char kScriptKind[];
// How a command file hands its arguments on to a program.
extern const char kWrapperExample[];

bool IsDirectory(const std::string& path);
// Whether anything (file, directory, device) has that name.
bool PathExists(const std::string& path);
// Whether this user can create files in `dir`, by a real attempt; false with
// the reason otherwise.
bool CanCreateIn(const std::string& dir, std::string* why);

// Runs `step` with stdout going to a scratch file and returns the status
// lines it printed, each without its time stamp and source: the host's port
// and profile report their trouble that way.
std::vector<std::string> CaptureStatus(const std::function<void()>& step);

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
// The module's pipe: whether a start can serve it.
void CheckPipe(CReport* r, const CCheckOptions& o, const std::string& workdir);

// The command file `name` as the plug-in's process runner finds it: its
// full path, and whether it is a regular file. false when there is none.
// May note what a person would not expect (which of two files is run).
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

// Shared with the platform parts (check_findings.cpp).
std::string Trim(const std::string& text);

}  // namespace check
}  // namespace zodivev
