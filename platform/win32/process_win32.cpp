// Child processes with CreateProcessA: a process group and, when asked, a
// console of its own, the window minimized without taking the focus.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace platform {

static_assert(kStillActive == STILL_ACTIVE, "the still-running code is the system's");

bool StartProcess(const char* commandLine, bool showMinimized, bool newConsole, ProcessInfo* info) {
  *info = ProcessInfo{};
  if (commandLine == nullptr || *commandLine == '\0') return false;
  // CreateProcessA may write into its command line; the title is the same
  // text, kept apart.
  size_t length = std::strlen(commandLine) + 1;
  std::vector<char> line(commandLine, commandLine + length);
  std::vector<char> title(commandLine, commandLine + length);

  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.lpTitle = title.data();
  if (showMinimized) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWMINNOACTIVE;
  }
  DWORD flags = CREATE_NEW_PROCESS_GROUP | (newConsole ? CREATE_NEW_CONSOLE : 0);

  // No application name: the first word names the program, found by the
  // system's search; a .BAT or .CMD file is run by the command interpreter.
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &pi))
    return false;
  info->hProcess = pi.hProcess;
  info->hThread = pi.hThread;
  info->dwProcessId = pi.dwProcessId;
  info->dwThreadId = pi.dwThreadId;
  return true;
}

uint32_t ProcessExitCode(void* process) {
  if (process == nullptr) return 0;
  DWORD code = 0;
  // A handle that cannot be asked reads as an ended child with code 0.
  if (!::GetExitCodeProcess(static_cast<HANDLE>(process), &code)) return 0;
  return code;
}

// The child alone: the system has no process group to end as a whole, so a
// program that the batch file started runs on.
void TerminateProcess(void* process, uint32_t exitCode) {
  if (process != nullptr) ::TerminateProcess(static_cast<HANDLE>(process), exitCode);
}

void CloseHandle(void* handle) {
  if (handle != nullptr) ::CloseHandle(static_cast<HANDLE>(handle));
}

}  // namespace platform
