// SPDX-License-Identifier: Apache-2.0
// zodivev run's Win32 primitives (run_system.h): each module's pipe is
// \\.\pipe\<module>, and the run stops on Ctrl-C, Ctrl-Break or the
// console's close. No line trace, status socket or service manager here.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "frame/host/zodivev.h"
#include "host/lib/port_state.h"
#include "host/lib/status_lines.h"
#include "host/zodivev/check.h"
#include "host/zodivev/module_loader.h"
#include "host/zodivev/pipe_server.h"
#include "host/zodivev/run_options.h"
#include "host/zodivev/run_system.h"
#include "platform/win32/win32_error.h"

namespace zodivev {

const CRunWords kRunWords = {"ORVALDIX.dll", "Ctrl-C or Ctrl-Break"};

namespace {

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

}  // namespace

void SetEnvironment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

bool RefuseRunOptions(const CRunOptions& options) {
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

bool EnterWorkingFolder(const std::string& path, std::string* error) {
  if (SetCurrentDirectoryA(path.c_str())) return true;
  *error = platform::Win32Message(GetLastError());
  return false;
}

// The message files go where the system keeps them: the Windows directory.
std::string DefaultWindowsDir() { return ""; }

// The file system ignores the name's case.
bool HasLogFolder() { return check::IsDirectory("LOG"); }

bool MakeLogFolder(std::string* error, bool* nameTaken) {
  if (CreateDirectoryA("LOG", nullptr)) return true;
  const DWORD code = GetLastError();
  *error = platform::Win32Message(code);
  *nameTaken = code == ERROR_ALREADY_EXISTS;
  return false;
}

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

bool StartRunTrace(const CRunOptions&) { return true; }

// The counts are kept all the same; nobody can ask for them here.
bool ServeStatus(const CRunOptions&, const std::vector<CLoadedModule>&) { return true; }

std::string RunPipePath(const CRunOptions&, const std::string& baseName) {
  return "\\\\.\\pipe\\" + baseName;
}

CRunStop WaitForStop() {
  HANDLE waited[] = {g_stop, g_portFault};
  if (WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
    return CRunStop{true, ""};
  return CRunStop{false, g_stopEvent == CTRL_C_EVENT       ? "Ctrl-C received"
                         : g_stopEvent == CTRL_BREAK_EVENT ? "Ctrl-Break received"
                                                           : "console closed"};
}

void TellStopping(const std::string&) {}

// A port's exclusive hold ends with the process here, and there is no
// status socket or line trace to close.
int EndRun(int exitCode) {
  ClosePipes();
  FlushStatus();
  TerminateProcess(GetCurrentProcess(), exitCode);
  return exitCode;
}

}  // namespace zodivev
