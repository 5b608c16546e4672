// SPDX-License-Identifier: Apache-2.0
// zodivev run on Win32: load the modules, start them and serve their pipes
// (\\.\pipe\<module>) until Ctrl-C, Ctrl-Break or the console's close.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "frame/host/zodivev.h"
#include "host/lib/port_state.h"
#include "host/lib/status_lines.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/module_loader.h"
#include "host/zodivev/pipe_server.h"
#include "host/zodivev/run_modules.h"
#include "host/zodivev/run_options.h"
#include "platform/win32/win32_error.h"

namespace zodivev {
namespace {

bool IsDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Signalled by the console's control handler; the main thread waits on it.
HANDLE g_stop = nullptr;
DWORD g_stopEvent = 0;

// Signalled when a port fails for good (one that no waiting mends).
HANDLE g_portFault = nullptr;
void WakeForPortFault() { SetEvent(g_portFault); }

BOOL WINAPI OnConsoleControl(DWORD type) {
  g_stopEvent = type;
  SetEvent(g_stop);
  // Handled: the main thread ends the process once the pipes are closed.
  return TRUE;
}

// What this platform's run cannot do with the options given. false, told
// with Complain, when one asks for it.
bool RefuseOptions(const CRunOptions& options) {
  if (!options.runDir.empty()) {
    cmdline::Complain(
        "run: --run-dir has no use here: each module's pipe is \\\\.\\pipe\\<module>");
    return false;
  }
  // The ports of this build do not feed the line trace yet.
  if (!options.trace.empty()) {
    cmdline::Complain("run: --trace: not on this platform");
    return false;
  }
  return true;
}

// The host goes into its working folder; --windows-dir must be a folder.
// false, told with Complain, when the run cannot go on.
bool EnterRunFolders(const CRunOptions& options) {
  if (!SetCurrentDirectoryA(options.workdir.c_str())) {
    cmdline::Complain("run: cannot change into working directory " + options.workdir + ": " +
                      platform::Win32Message(GetLastError()));
    return false;
  }
  // Without --windows-dir the message files go where the system keeps them:
  // the Windows directory.
  if (!options.windowsDir.empty()) {
    if (!IsDirectory(options.windowsDir)) {
      cmdline::Complain("run: " + options.windowsDir + " is not a directory");
      return false;
    }
    _putenv_s("ZODIVEV_WINDOWS_DIR", options.windowsDir.c_str());
  }
  return true;
}

// The console's stop signals and a port's fault, as events the main thread
// waits on. false, told with Complain, when the console's cannot be had.
bool TakeStopSignals() {
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_portFault = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (g_stop == nullptr || g_portFault == nullptr ||
      !SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    cmdline::Complain("run: cannot take the console's stop signals: " +
                      platform::Win32Message(GetLastError()));
    return false;
  }
  SetPortFaultNotifier(&WakeForPortFault);
  return true;
}

// The folder of the event files and the day log: made when missing, and
// said.
void MakeMissingLogFolder() {
  if (IsDirectory("LOG")) return;
  const std::string folder = AbsolutePath("LOG");
  if (CreateDirectoryA("LOG", nullptr)) {
    PrintStatus("zodivev", ("made the missing folder " + folder).c_str());
    return;
  }
  const DWORD code = GetLastError();
  PrintStatus("zodivev",
              ("warning: no LOG folder in the working directory, and " + folder +
               " cannot be made: " + platform::Win32Message(code) +
               (code == ERROR_ALREADY_EXISTS ? " (a file of that name stands in its place)" : "") +
               "; no event files and no log are written until it exists")
                  .c_str());
}

// Ends the process with `exitCode`: the pipes closed and what is queued
// written out, unless stdout has stalled (then the end does not wait for
// it). The workers cannot be stopped: the process ends without running the
// modules' detach code and destructors under their feet. `exitCode`, for
// the caller to return should the system not end it at once.
int EndRun(int exitCode) {
  ClosePipes();
  FlushStatus();
  TerminateProcess(GetCurrentProcess(), exitCode);
  return exitCode;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
  CRunOptions options;
  if (int exitCode = 0; !ParseRunCommand(args, "ORVALDIX.dll", &options, &exitCode))
    return exitCode;
  if (!RefuseOptions(options)) return 2;
  // Every path given is taken relative to where the host was started.
  if (!FindRunModules(&options)) return 2;
  if (!EnterRunFolders(options)) return 2;

  // From here on no status line waits for stdout: the receive thread must
  // answer the panel whether or not anyone reads what the host says.
  StartStatusWriter(options.statusQueue);
  if (!TakeStopSignals()) return 2;

  std::vector<CLoadedModule> modules;
  if (!LoadRunModules(options.modules, &modules)) return 2;
  // Before the modules start: their threads are raised at their first use
  // of a port.
  StartRealtime(options.realtime);
  MakeMissingLogFolder();
  auto pipePath = [](const std::string& baseName) { return "\\\\.\\pipe\\" + baseName; };
  if (!StartRunModules(&modules, pipePath)) return 2;

  SayRunning(modules.size(), "Ctrl-C or Ctrl-Break");
  HANDLE waited[] = {g_stop, g_portFault};
  if (WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    SayPortFault();
    return EndRun(2);
  }
  PrintStatus("zodivev", g_stopEvent == CTRL_C_EVENT       ? "Ctrl-C received, stopping"
                         : g_stopEvent == CTRL_BREAK_EVENT ? "Ctrl-Break received, stopping"
                                                           : "console closed, stopping");
  return EndRun(0);
}

}  // namespace zodivev
