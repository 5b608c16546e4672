// SPDX-License-Identifier: Apache-2.0
// Checks that started children leave nothing behind: living processes, open
// descriptors (handles on Windows) and, here, zombies of this test process.
// Polls with a deadline, since detached children are reaped by a thread of
// their own. The zombie checks read /proc and exist only in the POSIX build:
// a Windows process ends without one, and a handle held on it shows in the
// handle count instead.
#pragma once

#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>
#endif
#include <sys/types.h>

#include <algorithm>
#include <atomic>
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
#include "tests/support/support.h"

namespace childwatch {

using testsupport::WaitUntil;

// Ended: no longer running. Here that is reaped, or a zombie of someone else
// (an orphaned grandchild waits for init, which may be slow to reap in a
// container).
inline bool Ended(pid_t pid) { return !testsupport::ProcessRunning(pid); }

#ifndef _WIN32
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

// State letters of the children of this process, one per child.
inline std::vector<char> ChildStates() {
  std::vector<char> states;
  DIR* d = opendir("/proc");
  if (d == nullptr) return states;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    char state = 0;
    pid_t parent = 0;
    if (ReadStat(static_cast<pid_t>(pid), &state, &parent) && parent == getpid())
      states.push_back(state);
  }
  closedir(d);
  return states;
}

// Waits until no child of this process is a zombie; true when none is left.
inline bool NoZombiesWithin(int ms = 60000) {
  return WaitUntil(
      [] {
        std::vector<char> states = ChildStates();
        return std::find(states.begin(), states.end(), 'Z') == states.end();
      },
      ms);
}

// Waits until every child of this process has ended and been reaped: what a
// child would report has been reported by then, and a file it reads may be
// changed without the change reaching it.
inline bool NoChildrenWithin(int ms = 60000) {
  return WaitUntil([] { return ChildStates().empty(); }, ms);
}
#endif

// Gone: nothing of the process is left. Here it is reaped (no /proc entry);
// on Windows it has ended (the process object may outlive it while anyone
// holds a handle, which the handle count catches for this process).
inline bool Gone(pid_t pid) {
#ifdef _WIN32
  return Ended(pid);
#else
  return ProcessState(pid) == 0;
#endif
}

// Ended but not reaped while a handle of ours holds it: a zombie of ours
// here; on Windows, simply ended.
inline bool EndedButHeld(pid_t pid) {
#ifdef _WIN32
  return Ended(pid);
#else
  return ProcessState(pid) == 'Z';
#endif
}

// Open descriptors (handles on Windows) of this process.
inline int OpenDescriptorCount() { return testsupport::OpenHandleCount(); }

// Waits until the count is back at `baseline`; true when it is.
inline bool DescriptorsBackTo(int baseline, int ms = 60000) {
  return WaitUntil([&] { return OpenDescriptorCount() == baseline; }, ms);
}

// The descriptors (handles) open at one moment, to say later which ones were
// opened since and are still open.
class CDescriptorBaseline {
 public:
  void Take() {
    listed_ = testsupport::OpenHandles();
    count_ = OpenDescriptorCount();
  }
  int Count() const { return count_; }

  // Waits until the count is back at the baseline's; true when it is.
  bool BackWithin(int ms = 60000) const { return DescriptorsBackTo(count_, ms); }

  // For a failure: the counts, and each descriptor open now whose number
  // (handle value) was not open at the baseline, with what it is.
  std::string Report() const {
    std::vector<std::string> now = testsupport::OpenHandles();
    std::string text = std::to_string(OpenDescriptorCount()) + " open, " + std::to_string(count_) +
                       " before; opened since:";
    auto number = [](const std::string& entry) { return entry.substr(0, entry.find(' ')); };
    size_t added = 0;
    for (const std::string& entry : now) {
      bool known = std::any_of(listed_.begin(), listed_.end(), [&](const std::string& old) {
        return number(old) == number(entry);
      });
      if (known) continue;
      text += "\n  " + entry;
      ++added;
    }
    if (added == 0) text += " none by number (one of the old numbers now names another object)";
    return text;
  }

 private:
  std::vector<std::string> listed_;
  int count_ = 0;
};

// A command line whose child soon ends by itself with code 0.
inline std::string QuickCommand() {
#ifdef _WIN32
  return testsupport::HelperCommand({"exit", "0"});
#else
  return "/bin/sleep 0.05";
#endif
}

// Starts one child and lets it end, once as a child with handles and once
// detached, so that what the platform sets up on the first start of each
// kind (here the reaper's thread and wake-up descriptor, on Windows what the
// system opens on the first CreateProcess and the thread that waits for
// detached children) lives for the whole process and descriptor counts taken
// afterwards do not count it as a leak.
inline void WarmUpReaper() {
  platform::ProcessInfo info{};
  if (!platform::StartProcess(QuickCommand().c_str(), true, true, &info)) return;
  platform::CloseHandle(info.hThread);
  platform::CloseHandle(info.hProcess);
  pid_t pid = static_cast<pid_t>(info.dwProcessId);
  WaitUntil([&] { return Gone(pid); });
  static std::atomic<bool> reported{false};
  auto report = [](void*, const platform::ChildEnd&) { reported = true; };
  if (platform::StartDetached(QuickCommand().c_str(), true, true, report, nullptr) == 0)
    WaitUntil([] { return reported.load(); });
}

// Reads a pid that a child wrote into `file` ("1234\n"); -1 when none came.
inline pid_t WaitForPidFile(const std::string& file, int ms = 60000) {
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
