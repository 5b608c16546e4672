// SPDX-License-Identifier: Apache-2.0
// Child processes with CreateProcessA: a process group and, when asked, a
// console of its own, the window minimized without taking the focus.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

static_assert(kStillActive == STILL_ACTIVE, "the still-running code is the system's");

namespace {

// A detached child on its way to its report.
struct DetachedChild {
  HANDLE process = nullptr;
  ChildEndReport report = nullptr;
  void* context = nullptr;
};

// Threads of our own wait for the detached children, as the reaper thread
// does on POSIX: each for up to 63 children and its wake-up event, made when
// the ones before are full and kept for the life of the process. The
// system's thread pool would do the waiting too, but its threads come and go
// at their own pace (under Wine each lingers five seconds after its last
// wait), so what the process holds would depend on when one looks.
class CReaper {
 public:
  // Never destroyed: a report may come while the process ends.
  static CReaper& Instance() {
    static CReaper* reaper = new CReaper;
    return *reaper;
  }

  // False when no thread could be had to wait for it.
  bool Add(const DetachedChild& child) {
    EnterCriticalSection(&lock_);
    Bucket* bucket = nullptr;
    for (Bucket* b : buckets_)
      if (b->count < kPerBucket) bucket = b;
    if (bucket == nullptr) bucket = NewBucket();
    if (bucket != nullptr) {
      bucket->incoming.push_back(child);
      ++bucket->count;
      ::SetEvent(bucket->wake);
    }
    LeaveCriticalSection(&lock_);
    return bucket != nullptr;
  }

 private:
  static constexpr size_t kPerBucket = MAXIMUM_WAIT_OBJECTS - 1;  // one for the wake-up

  struct Bucket {
    CReaper* reaper = nullptr;
    HANDLE wake = nullptr;
    size_t count = 0;                     // waited for or incoming, under lock_
    std::vector<DetachedChild> incoming;  // under lock_
  };

  CReaper() { InitializeCriticalSection(&lock_); }

  // Called with lock_ held.
  Bucket* NewBucket() {
    auto* bucket = new Bucket;
    bucket->reaper = this;
    bucket->wake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = bucket->wake == nullptr
                        ? nullptr
                        : ::CreateThread(nullptr, 256 * 1024, &Waiter, bucket,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      if (bucket->wake != nullptr) ::CloseHandle(bucket->wake);
      delete bucket;
      return nullptr;
    }
    ::CloseHandle(thread);
    buckets_.push_back(bucket);
    return bucket;
  }

  static DWORD WINAPI Waiter(void* argument) {
    auto* bucket = static_cast<Bucket*>(argument);
    CReaper* reaper = bucket->reaper;
    std::vector<DetachedChild> children;
    std::vector<HANDLE> handles;
    for (;;) {
      EnterCriticalSection(&reaper->lock_);
      children.insert(children.end(), bucket->incoming.begin(), bucket->incoming.end());
      bucket->incoming.clear();
      LeaveCriticalSection(&reaper->lock_);
      handles.assign(1, bucket->wake);
      for (const DetachedChild& child : children) handles.push_back(child.process);
      DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                         INFINITE);
      if (r == WAIT_OBJECT_0) continue;  // new children
      if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + handles.size()) {
        ::Sleep(100);  // cannot happen with handles of our own; never spin on it
        continue;
      }
      DetachedChild child = children[r - WAIT_OBJECT_0 - 1];
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(r - WAIT_OBJECT_0 - 1));
      DWORD code = 0;
      if (!::GetExitCodeProcess(child.process, &code)) code = 0;
      ::CloseHandle(child.process);
      EnterCriticalSection(&reaper->lock_);
      --bucket->count;
      LeaveCriticalSection(&reaper->lock_);
      child.report(child.context, ChildEnd{code, 0, ""});
    }
  }

  CRITICAL_SECTION lock_;
  std::vector<Bucket*> buckets_;  // under lock_
};

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A variable's name in an entry "NAME=value"; the drives' current folders
// ("=C:=C:\\dir") have names that start with '='.
std::string Name(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=', 1)));
  for (char& c : name) c = Upper(c);
  return name;
}

// The caller's environment block with `variables` applied (names matched
// without regard to case, as the system does), in the order of names that
// the system keeps a block in; empty when there are none, and the child
// then takes the caller's own.
std::vector<char> EnvironmentBlock(std::span<const ChildVariable> variables) {
  std::vector<char> block;
  if (variables.empty()) return block;
  std::vector<std::string> entries;
  if (char* strings = ::GetEnvironmentStringsA()) {
    for (const char* p = strings; *p != '\0'; p += std::strlen(p) + 1) {
      const std::string name = Name(p);
      bool replaced = false;
      for (const ChildVariable& v : variables) replaced = replaced || name == Name(v.name);
      if (!replaced) entries.emplace_back(p);
    }
    ::FreeEnvironmentStringsA(strings);
  }
  for (const ChildVariable& v : variables)
    if (v.value != nullptr) entries.push_back(std::string(v.name) + "=" + v.value);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::string& a, const std::string& b) { return Name(a) < Name(b); });
  for (const std::string& e : entries)
    block.insert(block.end(), e.c_str(), e.c_str() + e.size() + 1);
  block.push_back('\0');
  if (entries.empty()) block.push_back('\0');
  return block;
}

bool Create(const char* commandLine, bool showMinimized, bool newConsole,
            std::span<const ChildVariable> variables, ProcessInfo* info) {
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
  std::vector<char> environment = EnvironmentBlock(variables);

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
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, flags,
                        environment.empty() ? nullptr : environment.data(), nullptr, &startup, &pi))
    return false;
  info->hProcess = pi.hProcess;
  info->hThread = pi.hThread;
  info->dwProcessId = pi.dwProcessId;
  info->dwThreadId = pi.dwThreadId;
  return true;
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

// cmd.exe reads CRLF line ends, the platform's own.
bool ProgramHasCrlf(const char*, char*, size_t) { return false; }

int StartDetached(const char* commandLine, bool showMinimized, bool newConsole,
                  ChildEndReport report, void* context, std::span<const ChildVariable> variables) {
  ProcessInfo info;
  if (!Create(commandLine, showMinimized, newConsole, variables, &info)) {
    DWORD error = ::GetLastError();
    return error != 0 ? static_cast<int>(error) : ERROR_FILE_NOT_FOUND;
  }
  ::CloseHandle(static_cast<HANDLE>(info.hThread));
  DetachedChild child;
  child.process = static_cast<HANDLE>(info.hProcess);
  child.report = report;
  child.context = context;
  // Without a thread to wait for it the child runs on untold.
  if (!CReaper::Instance().Add(child)) ::CloseHandle(child.process);
  return 0;
}

bool StartProcess(const char* commandLine, bool showMinimized, bool newConsole, ProcessInfo* info) {
  return Create(commandLine, showMinimized, newConsole, {}, info);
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
