// SPDX-License-Identifier: Apache-2.0
// The fuzz build's stand-in for the platform's child processes
// (platform/posix/process_posix.cpp): a started process is only recorded
// and is done at once, so that one input runs in microseconds and leaves no
// children. Every handle is a heap object of its own, so a handle closed
// twice or never shows up under AddressSanitizer and LeakSanitizer.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

namespace fuzz {

std::vector<std::string>& StartedCommands() {
  static std::vector<std::string> commands;
  return commands;
}

}  // namespace fuzz

namespace platform {

namespace {
struct FakeHandle {
  int kind;  // 1 process, 2 thread
};
}  // namespace

bool StartProcess(const char* commandLine, bool, bool, ProcessInfo* info) {
  fuzz::StartedCommands().emplace_back(commandLine != nullptr ? commandLine : "");
  info->hProcess = new FakeHandle{1};
  info->hThread = new FakeHandle{2};
  info->dwProcessId = 4242;
  info->dwThreadId = 4243;
  return true;
}

// The batch file is done at once.
uint32_t ProcessExitCode(void*) { return 0; }

void TerminateProcess(void*, uint32_t) {}

void CloseHandle(void* handle) { delete static_cast<FakeHandle*>(handle); }

// Every program can be started here, and none has CR LF line ends.
int ProgramProblem(const char*) { return 0; }
bool ProgramHasCrlf(const char*, char*, size_t) { return false; }

// Recorded like StartProcess; the child ends at once with exit code 0, so
// the report comes before the call returns, as it may.
int StartDetached(const char* commandLine, bool, bool, ChildEndReport report, void* context,
                  std::span<const ChildVariable>) {
  fuzz::StartedCommands().emplace_back(commandLine != nullptr ? commandLine : "");
  if (report != nullptr) report(context, ChildEnd{0, 0, ""});
  return 0;
}

}  // namespace platform
