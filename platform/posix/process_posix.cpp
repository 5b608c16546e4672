// Child processes: posix_spawn, a session of their own, reaping of detached
// children. (Filled in by the process runner work.)
#include "platform/platform.h"

namespace platform {

bool StartProcess(const char*, bool, bool, ProcessInfo* info) {
  *info = ProcessInfo{};
  return false;
}
uint32_t ProcessExitCode(void*) { return 0; }
void TerminateProcess(void*, uint32_t) {}
void CloseHandle(void*) {}

}  // namespace platform
