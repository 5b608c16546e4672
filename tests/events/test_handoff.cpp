// SPDX-License-Identifier: Apache-2.0
// The hand-off of a stored event to the module's batch file, with real files
// in a scratch working directory and a real batch file run as a child
// process: the path it is given, a batch file that never ends, thousands of
// children that leave neither zombie nor descriptor, a failing, missing or
// unreadable batch file said, and the batch file found whatever its case.
// Both builds run these, on the fixture of test_output.cpp (output_fixture.h).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include "tests/support/nobody.h"
#endif

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "events/output.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "tests/events/output_fixture.h"
#include "tests/events/recording_host.h"
#include "tests/process/child_watch.h"
#include "tests/support/support.h"

namespace {

using namespace outputtest;

#ifdef _WIN32
// A batch file that never ends: the helper child that it starts writes its
// pid into hung\<key> and runs until it is ended.
std::string HungBatch() { return "@" + testsupport::HelperCommand({"sleep"}) + " hung\\%1\r\n"; }
#else
// A batch file that never ends; it writes its pid into hung/<pid>.
std::string HungBatch() {
  return "echo $$ > hung/$$.tmp; mv hung/$$.tmp hung/$$\nexec sleep 600\n";
}
#endif

// The folder spelt otherwise than "LOG": the batch file gets the path as
// it stands on disk, so that it can open it.
TEST_F(OutputTest, TheBatchFileGetsThePathAsSpeltOnDisk) {
  std::filesystem::remove_all(dir_.File("LOG"));
  dir_.MakeDir("log");
  for (int iniMode = 0; iniMode < 2; ++iniMode) {
    SCOPED_TRACE(iniMode ? "INI mode" : "file mode");
    Settings.WriteMsgToIni = iniMode;
    OutputEvent(MakeEvent(600 + iniMode, "lower"), &host_);
    std::vector<BatchCall> calls = WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    std::string path = calls[0].Arg(1);
#ifndef _WIN32
    EXPECT_EQ(path.substr(0, 6), "./log/");
#endif
    EXPECT_EQ(calls[0].content, dir_.Read("log/" + path.substr(6))) << path;
    EXPECT_NE(calls[0].content, "") << path << " does not open";
  }
}

TEST_F(OutputTest, ABatchFileThatNeverEndsHoldsNothingUp) {
  dir_.MakeDir("hung");
  dir_.Write("ORVALDIX.BAT", HungBatch());
  for (int i = 0; i < 3; ++i) OutputEvent(MakeEvent(i, "hang"), &host_);
  EXPECT_EQ(host_.Lines().size(), 3u);
  EXPECT_EQ(LogFiles("MSG").size(), 3u);
  auto reported = [&] {
    size_t n = 0;
    for (const std::string& name : dir_.List("hung"))
      if (name.find('.') == std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return reported() == 3; }));
  for (const std::string& name : dir_.List("hung")) {
    pid_t pid = childwatch::WaitForPidFile(dir_.File("hung/" + name));
    ASSERT_GT(pid, 0) << name;
    strays_.push_back(pid);
    EXPECT_FALSE(childwatch::Ended(pid)) << "the batch child runs on by itself";
  }
  // TearDown ends them; they must then be reaped and their pidfds closed.
}

#ifndef _WIN32
// LOG/ as a link to a folder in memory (/dev/shm) for the life of the object,
// where there is one: each event file is synced to disk before it gets its
// name, which on a disk costs milliseconds a file, and a test about
// thousands of children need not pay for that. Elsewhere LOG/ stays as it is.
class CLogInMemory {
 public:
  explicit CLogInMemory(const testsupport::CScratchDir& dir) {
    char templ[] = "/dev/shm/orvaldix-log-XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    target_ = templ;
    std::filesystem::remove_all(dir.File("LOG"));
    std::filesystem::create_directory_symlink(target_, dir.File("LOG"));
  }
  ~CLogInMemory() {
    std::error_code ec;
    if (!target_.empty()) std::filesystem::remove_all(target_, ec);
  }

 private:
  std::string target_;
};
#endif

TEST_F(OutputTest, TenThousandEventsLeaveNoZombieAndNoDescriptor) {
  dir_.Write("ORVALDIX.BAT", "exit 0\n");
#ifndef _WIN32
  CLogInMemory memory(dir_);
#endif
#ifdef _WIN32
  // Each batch call starts a command interpreter under Wine: fewer there.
  constexpr int kEvents = 200;
#else
  constexpr int kEvents = 10000;
#endif
  // The name search visits every file of the seconds already taken, so the
  // folder is emptied now and then, as an operator's batch file would.
  constexpr int kRound = 50;
  for (int i = 0; i < kEvents; ++i) {
    OutputEvent(MakeEvent(i, "Brand Halle 12 OG"), &host_);
    if ((i + 1) % kRound == 0) {
      ASSERT_EQ(LogFiles("ALR").size(), static_cast<size_t>(kRound)) << "after event " << i;
      ASSERT_EQ(LogFiles("MSG").size(), static_cast<size_t>(kRound)) << "after event " << i;
      ClearLog();
    }
  }
  EXPECT_EQ(host_.Lines().size(), static_cast<size_t>(kEvents));
  // TearDown checks zombies and descriptors once the last children ended.
}

// ---- A hand-off that goes wrong is said -------------------------------------

#ifndef _WIN32
struct HandOffCase {
  const char* legend;
  const char* script;     // ORVALDIX.BAT's text; null: no such file
  bool folder;            // a folder stands in its place
  const char* middle;     // between the command and " (key ...)"; null: no line
  const char* startLine;  // SayHandOffProblems' line, from its start; null: none
};

TEST_F(OutputTest, AFailingBatchFileIsSaidWithItsCodeKeyAndEvent) {
  const HandOffCase cases[] = {
      {"ends well", "exit 0\n", false, nullptr, nullptr},
      {"exit 1", "exit 1\n", false, " ended with exit code 1", nullptr},
      {"exit 255", "exit 255\n", false, " ended with exit code 255", nullptr},
      {"killed by SIGKILL", "kill -9 $$\n", false, " was killed by signal 9 (SIGKILL)", nullptr},
      {"killed by SIGTERM", "kill -TERM $$\n", false, " was killed by signal 15 (SIGTERM)",
       nullptr},
      {"missing", nullptr, false, "",
       "warning: cannot start ORVALDIX.BAT: No such file or "
       "directory; events are written but not handed on"},
      {"a folder in its place", nullptr, true, "",
       "warning: cannot start ORVALDIX.BAT: Is a directory; events are written but not handed "
       "on"},
  };
  int key = 8000;
  for (const HandOffCase& c : cases) {
    SCOPED_TRACE(c.legend);
    ++key;
    std::filesystem::remove_all(dir_.File("ORVALDIX.BAT"));
    if (c.script != nullptr) dir_.Write("ORVALDIX.BAT", c.script);
    if (c.folder) dir_.MakeDir("ORVALDIX.BAT");
    ClearLog();

    CRecordingHost start;
    SayHandOffProblems(&start);
    std::vector<std::string> said = start.Lines();
    if (c.startLine == nullptr) {
      EXPECT_TRUE(said.empty()) << said[0];
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0], c.startLine);
    }

    size_t before = host_.Lines().size();
    OutputEvent(MakeEvent(key, "x", "Alarm"), &host_);
    std::vector<std::string> msg = LogFiles("MSG");
    ASSERT_EQ(msg.size(), 1u);
    std::string hex = msg[0].substr(0, 8);
    std::string what = " (key " + std::to_string(key) + ", event " + hex + ")";
    std::string expected;
    if (c.middle != nullptr && c.script != nullptr)
      expected = "ORVALDIX.BAT " + std::to_string(key) + " ./LOG/" + msg[0] + c.middle + what;
    else if (c.middle != nullptr)
      expected = std::string("cannot start ORVALDIX.BAT: ") +
                 (c.folder ? "Is a directory" : "No such file or directory") + what;
    if (expected.empty()) {
      // Nothing to say: the child has ended and is reaped, and no line
      // follows the display. Waiting for its end also keeps the next case's
      // script from replacing this one before a slow child has read it.
      EXPECT_TRUE(childwatch::NoChildrenWithin());
      EXPECT_EQ(host_.Lines().size(), before + 1);
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return host_.Lines().size() >= before + 2; }));
    std::vector<std::string> lines = host_.Lines();
    EXPECT_EQ(lines[before], "Alarm");
    EXPECT_EQ(lines[before + 1], expected);
  }
  std::filesystem::remove_all(dir_.File("ORVALDIX.BAT"));
}

TEST_F(OutputTest, AnUnreadableBatchFileIsSaidAtStart) {
  // Root reads every file: the check runs as an unprivileged user.
  dir_.Write("ORVALDIX.BAT", "exit 0\n");
  ASSERT_EQ(chmod(dir_.File("ORVALDIX.BAT").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  CRecordingHost start;
  // The effective user alone, and back at once: the saved root id stays.
  ASSERT_EQ(seteuid(testsupport::kNobodyUid), 0);
  SayHandOffProblems(&start);
  ASSERT_EQ(seteuid(0), 0);
  std::vector<std::string> said = start.Lines();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0],
            "warning: cannot start ORVALDIX.BAT: Permission denied; events are written but not "
            "handed on");
}

TEST_F(OutputTest, TheBatchFileIsFoundWhateverItsCaseAndTheExactNameWins) {
  // Spelt otherwise, the file serves; of two spellings the exact one runs,
  // and the start says which.
  std::remove(dir_.File("ORVALDIX.BAT").c_str());
  dir_.Write("orvaldix.bat", kRecorder);
  CRecordingHost start;
  SayHandOffProblems(&start);
  EXPECT_TRUE(start.Lines().empty());
  OutputEvent(MakeEvent(7, "x"), &host_);
  EXPECT_EQ(WaitForCalls(1).size(), 1u);

  dir_.Write("ORVALDIX.BAT", "touch calls/exact.done\n");
  SayHandOffProblems(&start);
  std::vector<std::string> said = start.Lines();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0],
            "ORVALDIX.BAT is used; 1 other file(s) in the working directory differ from its name "
            "only in case and are ignored: remove or rename them");
  OutputEvent(MakeEvent(8, "x"), &host_);
  EXPECT_TRUE(WaitUntil([&] { return dir_.Exists("calls/exact.done"); }));
}
#endif

}  // namespace
