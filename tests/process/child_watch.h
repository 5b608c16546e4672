// Checks that started children leave nothing behind: zombies of this test
// process, open descriptors, living processes. Reads /proc; polls with a
// deadline, since detached children are reaped by a thread of their own.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace childwatch {

// Polls `condition` every few milliseconds until it holds or `ms` passed.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// State letter and parent of a process from /proc/<pid>/stat; false when the
// process is gone (reaped).
inline bool ReadStat(pid_t pid, char* state, pid_t* parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name stands in parentheses and may hold blanks or ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long ppid = 0;
  rest >> *state >> ppid;
  *parent = static_cast<pid_t>(ppid);
  return true;
}

// 0 when the process is gone, else its state letter ('Z' for a zombie).
inline char ProcessState(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return ReadStat(pid, &state, &parent) ? state : 0;
}

// Ended: reaped, or a zombie of someone else (an orphaned grandchild waits
// for init, which may be slow to reap in a container).
inline bool Ended(pid_t pid) {
  char s = ProcessState(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

// Children of this process in state Z.
inline std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> zombies;
  DIR* d = opendir("/proc");
  if (d == nullptr) return zombies;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    char state = 0;
    pid_t parent = 0;
    if (ReadStat(static_cast<pid_t>(pid), &state, &parent) && parent == getpid() && state == 'Z')
      zombies.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return zombies;
}

// Waits until no child of this process is a zombie; true when none is left.
inline bool NoZombiesWithin(int ms = 10000) {
  return WaitUntil([] { return ZombieChildren().empty(); }, ms);
}

// Open descriptors of this process (without the one that lists them).
inline int OpenDescriptorCount() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;
}

// Waits until the count is back at `baseline`; true when it is.
inline bool DescriptorsBackTo(int baseline, int ms = 10000) {
  return WaitUntil([&] { return OpenDescriptorCount() == baseline; }, ms);
}

// Starts the platform's reaper once (its thread and wake-up descriptor live
// for the whole process), so that descriptor counts taken afterwards do not
// count it as a leak.
inline void WarmUpReaper() {
  platform::ProcessInfo info{};
  if (!platform::StartProcess("/bin/sleep 0.05", true, true, &info)) return;
  platform::CloseHandle(info.hThread);
  platform::CloseHandle(info.hProcess);
  pid_t pid = static_cast<pid_t>(info.dwProcessId);
  WaitUntil([&] { return ProcessState(pid) == 0; });
}

// Reads a pid that a child wrote into `file` ("1234\n"); -1 when none came.
inline pid_t WaitForPidFile(const std::string& file, int ms = 10000) {
  pid_t pid = -1;
  WaitUntil(
      [&] {
        std::ifstream in(file);
        std::string text;
        if (!std::getline(in, text) || in.eof()) return false;  // not complete yet
        pid = static_cast<pid_t>(std::atol(text.c_str()));
        return pid > 0;
      },
      ms);
  return pid;
}

}  // namespace childwatch
