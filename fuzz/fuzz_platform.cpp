// The fuzz build's stand-ins for platform/posix/thread_posix.cpp and
// process_posix.cpp: pauses cost no time, no thread is started, and a
// started process is only recorded, so that one input runs in microseconds
// and leaves no children. Every handle is a heap object of its own, so a
// handle closed twice or never shows up under AddressSanitizer and
// LeakSanitizer.
#include <cstdlib>
#include <ctime>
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

bool StartThread(void (*)(void*), void*) { return false; }

void SleepMs(int) {}

// A clock that stands still: every deadline is reached at once.
int64_t MonotonicNs() { return 0; }
void SleepUntil(int64_t) {}
void SetLeastTimerSlack() {}

struct Event {
  bool signalled = false;
};
Event* CreateEvent() { return new Event; }
void WaitForEvent(Event*) { std::abort(); }  // would hang: no harness waits on it
void SignalEvent(Event* event) {
  if (event != nullptr) event->signalled = true;
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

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

}  // namespace platform
