// SPDX-License-Identifier: Apache-2.0
// Child processes with CreateProcessA: a process group and, when asked, a
// console of its own, the window minimized without taking the focus.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace platform {

static_assert(kStillActive == STILL_ACTIVE, "the still-running code is the system's");

namespace {

// A detached child on its way to its report. Two parties end their part:
// the starter once the wait is registered, the system's wait callback once
// the child has ended; whoever comes second lets go of the wait.
struct DetachedChild {
  HANDLE process = nullptr;
  HANDLE wait = nullptr;
  ChildEndReport report = nullptr;
  void* context = nullptr;
  LONG done = 0;
};

void FinishPart(DetachedChild* child) {
  if (::InterlockedIncrement(&child->done) != 2) return;
  // From the callback itself the wait cannot be waited for; it is let go.
  ::UnregisterWait(child->wait);
  ::CloseHandle(child->process);
  delete child;
}

void CALLBACK ChildEnded(void* argument, BOOLEAN) {
  auto* child = static_cast<DetachedChild*>(argument);
  DWORD code = 0;
  if (!::GetExitCodeProcess(child->process, &code)) code = 0;
  child->report(child->context, ChildEnd{code, 0, ""});
  FinishPart(child);
}

}  // namespace

int ProgramProblem(const char* program) {
  if (program == nullptr || *program == '\0') return ERROR_FILE_NOT_FOUND;
  char found[MAX_PATH];
  DWORD n = ::SearchPathA(nullptr, program, nullptr, sizeof found, found, nullptr);
  if (n == 0 || n >= sizeof found) return ERROR_FILE_NOT_FOUND;
  DWORD attributes = ::GetFileAttributesA(found);
  if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<int>(::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_DIRECTORY;
  HANDLE file = ::CreateFileA(found, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
  ::CloseHandle(file);
  return 0;
}

int StartDetached(const char* commandLine, bool showMinimized, bool newConsole,
                  ChildEndReport report, void* context) {
  ProcessInfo info;
  if (!StartProcess(commandLine, showMinimized, newConsole, &info)) {
    DWORD error = ::GetLastError();
    return error != 0 ? static_cast<int>(error) : ERROR_FILE_NOT_FOUND;
  }
  ::CloseHandle(static_cast<HANDLE>(info.hThread));
  auto* child = new DetachedChild;
  child->process = static_cast<HANDLE>(info.hProcess);
  child->report = report;
  child->context = context;
  if (!::RegisterWaitForSingleObject(&child->wait, child->process, &ChildEnded, child, INFINITE,
                                     WT_EXECUTEONLYONCE)) {
    // No wait to be had: the child runs on untold.
    ::CloseHandle(child->process);
    delete child;
    return 0;
  }
  FinishPart(child);
  return 0;
}

bool StartProcess(const char* commandLine, bool showMinimized, bool newConsole, ProcessInfo* info) {
  *info = ProcessInfo{};
  if (commandLine == nullptr || *commandLine == '\0') {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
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
