// SPDX-License-Identifier: Apache-2.0
// zodivev run: load the modules, start them and serve their pipes until the
// run is stopped. The steps and their order, alike on every platform; the
// system's parts are behind run_system.h.
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "frame/host/zodivev.h"
#include "host/lib/port_state.h"
#include "host/lib/status_lines.h"
#include "host/lib/status_socket.h"
#include "host/zodivev/check.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/module_loader.h"
#include "host/zodivev/run_modules.h"
#include "host/zodivev/run_options.h"
#include "host/zodivev/run_system.h"

namespace zodivev {

void MakeMissingLogFolder() {
  if (HasLogFolder()) return;
  const std::string folder = AbsolutePath("LOG");
  std::string error;
  bool nameTaken = false;
  if (MakeLogFolder(&error, &nameTaken)) {
    PrintStatus("zodivev", ("made the missing folder " + folder).c_str());
    return;
  }
  PrintStatus("zodivev", ("warning: no LOG folder in the working directory, and " + folder +
                          " cannot be made: " + error +
                          (nameTaken ? " (a file of that name stands in its place)" : "") +
                          "; no event files and no log are written until it exists")
                             .c_str());
}

namespace {

// The host goes into its working folder; the folders of the run are made
// absolute first and must be folders. false, told with Complain, when the
// run cannot go on.
bool EnterRunFolders(CRunOptions* options) {
  if (!options->runDir.empty()) options->runDir = AbsolutePath(options->runDir);
  if (!options->statusSocket.empty()) options->statusSocket = AbsolutePath(options->statusSocket);
  if (std::string error; !EnterWorkingFolder(options->workdir, &error)) {
    cmdline::Complain("run: cannot change into working directory " + options->workdir + ": " +
                      error);
    return false;
  }
  if (options->windowsDir.empty()) options->windowsDir = DefaultWindowsDir();
  if (options->runDir.empty()) options->runDir = AbsolutePath(".");
  for (const std::string* dir : {&options->windowsDir, &options->runDir}) {
    if (!dir->empty() && !check::IsDirectory(*dir)) {
      cmdline::Complain("run: " + *dir + " is not a directory");
      return false;
    }
  }
  if (!options->windowsDir.empty()) SetEnvironment("ZODIVEV_WINDOWS_DIR", options->windowsDir);
  return true;
}

// Everything of the run up to its wait: the modules loaded and started.
// false when it cannot start (told with Complain).
bool StartRun(CRunOptions* options) {
  // Every path given is taken relative to where the host was started.
  if (!RefuseRunOptions(*options) || !FindRunModules(options) || !EnterRunFolders(options))
    return false;
  if (!TakeStopSignals()) return false;
  // From here on no status line waits for stdout: the receive thread must
  // answer the panel whether or not anyone reads what the host says.
  StartStatusWriter(options->statusQueue);
  // Before the modules start: their ports' first bytes are traced too.
  if (!StartRunTrace(*options)) return false;

  std::vector<CLoadedModule> modules;
  if (!LoadRunModules(options->modules, &modules)) return false;
  // Before the modules start: their threads are raised at their first use
  // of a port.
  StartRealtime(options->realtime);
  MakeMissingLogFolder();
  if (!ServeStatus(*options, modules)) return false;
  auto pipePath = [&](const std::string& baseName) { return RunPipePath(*options, baseName); };
  if (!StartRunModules(&modules, pipePath)) {
    StopStatusSocket();
    return false;
  }
  SayRunning(modules.size(), kRunWords.howToStop);
  return true;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
  CRunOptions options;
  if (int exitCode = 0; !ParseRunCommand(args, kRunWords.moduleExample, &options, &exitCode))
    return exitCode;
  if (!StartRun(&options)) return 2;
  const CRunStop stop = WaitForStop();
  if (stop.portFault) {
    TellStopping("failed: " + SayPortFault());
    return EndRun(2);
  }
  TellStopping("");
  PrintStatus("zodivev", (stop.what + ", stopping").c_str());
  return EndRun(0);
}

}  // namespace zodivev
