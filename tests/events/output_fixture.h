// SPDX-License-Identifier: Apache-2.0
// The event output tests' fixture, shared by test_output.cpp and
// test_handoff.cpp: a scratch working directory with LOG/, calls/ and the
// Windows folder, the module's settings, and a recording batch file
// (ORVALDIX.BAT) whose calls the tests wait for; at the end no batch child
// is left running or unreaped and no descriptor is left open.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "events/output.h"
#include "frame/host/zodivev.h"
#include "platform/platform.h"
#include "tests/events/golden_events.h"
#include "tests/events/recording_host.h"
#include "tests/process/child_watch.h"
#include "tests/support/support.h"
#include "tests/support/text_mode.h"

namespace outputtest {

using childwatch::WaitUntil;
using goldenevents::AlrWithKey;
using goldenevents::Golden;
using testsupport::NativePath;
using testsupport::TextModeBytes;

#ifdef _WIN32
// Records each argument and the content of the file named by the second into
// calls\<key>_<file name>.rec (moved into place whole), then makes
// calls\<key>_<file name>.done. The reader goes by the .done file: the .rec
// name can show while the mover still holds the file open for its rename,
// and a read then fails (the command interpreter under Wine keeps its handle
// with delete access a moment after the rename); the command interpreter has no pid to name a call
// by, and the key with the event file's name tells the calls of one test apart. Its lines end in CR
// LF, the event file is copied as it is.
inline constexpr char kRecorder[] =
    "@echo off\r\n"
    "setlocal\r\n"
    "set \"f=calls\\%~1_%~nx2\"\r\n"
    "set \"file=%~2\"\r\n"
    "type NUL > \"%f%.tmp\"\r\n"
    ":next\r\n"
    "if \"%~1\"==\"\" goto done\r\n"
    ">> \"%f%.tmp\" echo arg=[%~1]\r\n"
    "shift\r\n"
    "goto next\r\n"
    ":done\r\n"
    ">> \"%f%.tmp\" echo --\r\n"
    "type \"%file%\" >> \"%f%.tmp\" 2> NUL\r\n"
    "move /y \"%f%.tmp\" \"%f%.rec\" > NUL\r\n"
    "type NUL > \"%f%.done\"\r\n";
#else
// Records argc, each argument and the content of the file named by $2 into
// calls/<pid>.rec (renamed into place whole), then makes calls/<pid>.done,
// as the Windows recorder does.
inline constexpr char kRecorder[] =
    "f=calls/$$\n"
    "{\n"
    "  echo \"argc=$#\"\n"
    "  for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done\n"
    "  echo --\n"
    "  cat \"$2\" 2>/dev/null\n"
    "} > \"$f.tmp\"\n"
    "mv \"$f.tmp\" \"$f.rec\"\n"
    ": > \"$f.done\"\n";
#endif

struct BatchCall {
  std::vector<std::string> args;  // without $0
  std::string content;            // of the file named by the second argument
  // The i-th argument, "<missing>" when there are fewer: a failed
  // expectation on the count must never turn into a read past the end.
  std::string Arg(size_t i) const { return i < args.size() ? args[i] : "<missing>"; }
};

inline bool EndsWith(const std::string& name, const std::string& end) {
  return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

// One recorded call from the recorder's text; false when it is not whole.
inline bool ParseCall(const std::string& text, BatchCall* call) {
  // The recorder's own lines end as the platform's text does; the event
  // file after them is kept byte for byte.
  const std::string separator = TextModeBytes("\n--\n");
  size_t sep = text.find(separator);
  if (sep == std::string::npos) return false;
  std::istringstream head(text.substr(0, sep));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("arg=[", 0) == 0) call->args.push_back(line.substr(5, line.size() - 6));
  }
  call->content = text.substr(sep + separator.size());
  return !call->args.empty();
}

inline std::string Hex8(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", value);
  return buf;
}

inline uint32_t Now32() { return static_cast<uint32_t>(std::time(nullptr)); }

inline CPanelEvent MakeEvent(int32_t key, const std::string& combined,
                             const std::string& display = "status line") {
  CPanelEvent e{};
  e.Key = key;
  std::snprintf(e.Combined, sizeof e.Combined, "%s", combined.c_str());
  std::snprintf(e.Display, sizeof e.Display, "%s", display.c_str());
  return e;
}

// The value of `key` in a profile text (first match), and how many lines hold
// that key; "<none>" when absent.
inline std::string EntryValue(const std::string& text, const std::string& key,
                              int* count = nullptr) {
  std::istringstream in(text);
  std::string value = "<none>";
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + "=", 0) == 0) {
      if (n == 0) value = line.substr(key.size() + 1);
      ++n;
    }
  }
  if (count != nullptr) *count = n;
  return value;
}

class OutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    childwatch::WarmUpReaper();
    goldenevents::Files();  // before any test leaves the build's folder
    // Windows' profile writer keeps a registry key open from its first use
    // on: that use comes before any descriptor count.
    testsupport::CScratchDir warm;
    platform::WriteProfileEntry("Messages", "0", "\"\"", warm.File("warm.ini").c_str());
  }

  void SetUp() override {
    ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    dir_.MakeDir("LOG");
    dir_.MakeDir("calls");
    dir_.MakeDir("win");
    const char* oldWin = std::getenv("ZODIVEV_WINDOWS_DIR");
    hadWindowsDir_ = oldWin != nullptr;
    if (hadWindowsDir_) savedWindowsDir_ = oldWin;
    testsupport::SetEnv("ZODIVEV_WINDOWS_DIR", dir_.File("win"));

    module_.emplace("ORVALDIX.so");
    dir_.Write("ORVALDIX.BAT", kRecorder);
    fdBaseline_.Take();
  }

  void TearDown() override {
    size_t killed = 0;
    for (pid_t pid : strays_) {
      if (childwatch::Ended(pid)) continue;
      testsupport::KillProcess(pid);
      ++killed;
    }
    // Each end is reported to host_ from the reaper's thread: host_ must
    // outlive those reports.
    auto reported = [&] {
      size_t n = 0;
      for (const std::string& line : host_.Lines())
        if (line.find("was killed by signal") != std::string::npos ||
            line.find("ended with exit code") != std::string::npos)
          ++n;
      return n >= killed;
    };
    EXPECT_TRUE(WaitUntil(reported)) << "the end of a killed batch file was not said";
#ifndef _WIN32
    EXPECT_TRUE(childwatch::NoZombiesWithin()) << "a batch child was left as a zombie";
#endif
    EXPECT_TRUE(fdBaseline_.BackWithin())
        << "waited for the descriptors to be back at their count; " << fdBaseline_.Report();
    module_.reset();
    if (hadWindowsDir_)
      testsupport::SetEnv("ZODIVEV_WINDOWS_DIR", savedWindowsDir_);
    else
      testsupport::UnsetEnv("ZODIVEV_WINDOWS_DIR");
    ASSERT_EQ(chdir(savedCwd_), 0);
  }

  // Waits for `n` recorded batch calls; sorted by their arguments. A call
  // counts once its recorder has finished (the .done file) and its record
  // reads whole.
  std::vector<BatchCall> WaitForCalls(size_t n) {
    std::vector<BatchCall> calls;
    auto recorded = [&] {
      calls.clear();
      for (const std::string& name : dir_.List("calls")) {
        if (!EndsWith(name, ".done")) continue;
        BatchCall call;
        if (!ParseCall(dir_.Read("calls/" + name.substr(0, name.size() - 5) + ".rec"), &call))
          return false;
        calls.push_back(call);
      }
      return calls.size() >= n;
    };
    EXPECT_TRUE(WaitUntil(recorded)) << "batch calls missing or not whole";
    // Only what was read goes: a later call's recorder may be at work.
    for (const std::string& name : dir_.List("calls")) {
      if (!EndsWith(name, ".done")) continue;
      std::string base = "calls/" + name.substr(0, name.size() - 5);
      std::remove(dir_.File(base + ".rec").c_str());
      std::remove(dir_.File(base + ".done").c_str());
    }
    std::sort(calls.begin(), calls.end(),
              [](const BatchCall& a, const BatchCall& b) { return a.args < b.args; });
    EXPECT_EQ(calls.size(), n);
    return calls;
  }

  // Expectations that count seconds from "now" hold only when no second began
  // while the event was handled. `act(now)` sets up and runs the events and
  // returns how many batch calls it caused; when the clock's second is the
  // same after it as before, `check(now)` looks at the outcome; else the
  // attempt is dropped (its batch calls waited for) and made again.
  template <typename Act, typename Check>
  void WithinOneSecond(Act act, Check check) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      uint32_t before = Now32();
      size_t calls = act(before);
      if (Now32() == before) {
        check(before);
        return;
      }
      WaitForCalls(calls);
    }
    ADD_FAILURE() << "the second changed during every attempt";
  }

  std::vector<std::string> LogFiles(const char* extension) const {
    return EventFiles(dir_.List("LOG"), extension);
  }

  void ClearLog() const {
    for (const std::string& name : dir_.List("LOG")) std::remove(dir_.File("LOG/" + name).c_str());
  }

  std::string Win(const std::string& file) const { return dir_.Read("win/" + file); }

  testsupport::CScratchDir dir_;
  CRecordingHost host_;
  std::vector<pid_t> strays_;

 private:
  char savedCwd_[PATH_MAX];
  std::optional<CModuleUnderTest> module_;
  bool hadWindowsDir_ = false;
  std::string savedWindowsDir_;
  childwatch::CDescriptorBaseline fdBaseline_;
};

}  // namespace outputtest
