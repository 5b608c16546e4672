// SPDX-License-Identifier: Apache-2.0
// zodivev check: what the host can know of a module before a start. The
// module file loads and exports exactly the plug-in interface; started in
// the checking mode of the host library, it shows its status lines and asks
// for its port, which is tried as a start would open it but not held; then
// the run folder (the pipe) and the port map. What the module makes of its
// settings is for the module's own tool to judge.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/lib/checking.h"
#include "host/lib/status_lines.h"
#include "host/zodivev/check.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/module_loader.h"

namespace zodivev {
namespace {

// How long a module may take from DllInit to asking for its port.
constexpr int kPortRequestMs = 10000;

// The lines shown while the module started: the host's own tell trouble
// with what the module asked for (its settings file) unless they only say
// what a start would do, the module's are its own word.
void ReportStartLines(check::CReport* r, const std::string& module) {
  for (const CStatusLine& line : TakeStatusLines()) {
    if (line.source == "zodivev" && StatusPriority(line.text.c_str()) <= 4)
      r->Problem(line.text);
    else if (line.source == "zodivev")
      r->Note(line.text);
    else
      r->Note(module + " shows at start: " + line.text);
  }
}

}  // namespace

int CheckCommand(const std::vector<std::string>& args) {
  using namespace check;
  CCheckOptions o;
  if (int rc = ParseCheckOptions(args, &o); rc != 0) return rc == 1 ? 0 : rc;
  CReport r;

  CLoadedModule module;
  if (!CheckModule(&r, o, &module)) return Conclude(r, "", "");
  if (module.init == nullptr) {
    r.Problem("module " + o.module + " is not a plug-in: it does not export DllInit");
    return Conclude(r, "", "");
  }
  std::string workdir;
  if (!CheckWorkdir(&r, o, &workdir)) return Conclude(r, "", "");

  if (!o.windowsDir.empty() && !IsDirectory(o.windowsDir))
    r.Problem("--windows-dir " + o.windowsDir + " is not a directory: zodivev run does not start");
  CheckPipe(&r, o, workdir, module.baseName);
  std::vector<std::string> logFolders;
  std::string used;
  FindLogFolders(&logFolders, &used);
  if (logFolders.empty())
    r.Note("no LOG folder in " + workdir + ": a start makes it (or " + MakeLogFolderHint(workdir) +
           " beforehand)");

  // The start itself: the settings are read but not written, the status
  // lines collected, and the module's port request held.
  CPortRequest request;
  bool asked = StartHeld(module, kPortRequestMs, &request);
  ReportStartLines(&r, module.baseName);
  if (asked) {
    r.Ok(module.baseName + " opens port " + Shown(request.port.c_str()) + " in mode " +
         Shown(request.mode.c_str()));
    CheckPort(&r, o, request.port, request.mode);
  } else {
    r.Note(module.baseName + " asked for no serial port within " +
           std::to_string(kPortRequestMs / 1000) + " s of its start");
  }

  int rc = Conclude(r, module.baseName, workdir);
  // The module's workers run on (one held in its port's Open): end the
  // process without running the module's destructors under their feet.
  std::fflush(stdout);
  std::_Exit(rc);
}

}  // namespace zodivev
