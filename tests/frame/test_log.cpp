// SPDX-License-Identifier: Apache-2.0
// The daily log file: names, the two ways of opening it, and the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/log.h"
#include "frame/names.h"
#include "tests/support/support.h"
#include "tests/support/text_mode.h"

namespace {

using testsupport::NativePath;
using testsupport::TextModeBytes;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    std::tm t{};
    t.tm_mday = 7;
    t.tm_mon = 2;
    frame::BuildModuleNames("/x/ORVALDIX.so", t);
  }
  void TearDown() override { ASSERT_EQ(chdir(oldCwd_), 0); }

  testsupport::CScratchDir dir_;
  char oldCwd_[4096];
};

TEST_F(LogFile, ReceiveLinesCreateTheFileAppendLogLineNever) {
  dir_.MakeDir("log");
  AppendLogLine("lost: no file yet");
  EXPECT_FALSE(dir_.Exists("log/ORVALDIX_0703.LOG"));

  frame::WriteLogLine("\x05\n");
  AppendLogLine("\n07.03 10:00 Error no watchdog received\n");
  frame::WriteLogLine("DATL: 12\n");
  EXPECT_EQ(dir_.Read("log/ORVALDIX_0703.LOG"),
            TextModeBytes("\x05\n\n07.03 10:00 Error no watchdog received\n\nDATL: 12\n"));
}

TEST_F(LogFile, FolderNameMatchesWithoutRegardToCase) {
  dir_.MakeDir("LOG");
  frame::WriteLogLine("x\n");
  EXPECT_EQ(dir_.Read("LOG/ORVALDIX_0703.LOG"), TextModeBytes("x\n"));
  // No second folder "log" beside it.
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"LOG"});
}

TEST_F(LogFile, MissingFolderCostsTheLineOnly) {
  frame::WriteLogLine("x\n");
  AppendLogLine("y");
  EXPECT_TRUE(dir_.List().empty());
}

TEST_F(LogFile, LinesKeepEmbeddedZeroBytes) {
  dir_.MakeDir("log");
  // "No STX: %c" of a zero byte writes the byte itself.
  frame::WriteLogLine("No STX: \0\n", 10);
  EXPECT_EQ(dir_.Read("log/ORVALDIX_0703.LOG"), TextModeBytes(std::string("No STX: \0\n", 10)));
}

TEST_F(LogFile, RenewalFollowsTheLocalDate) {
  int kept = -1;
  frame::RenewLogPath(&kept);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char expected[64];
  std::snprintf(expected, sizeof expected, "log/ORVALDIX_%02d%02d.LOG", local.tm_mday,
                local.tm_mon + 1);
  char path[256];
  frame::CurrentLogPath(path, sizeof path);
  EXPECT_EQ(path, NativePath(expected));
  EXPECT_EQ(kept, local.tm_mday);
}

TEST_F(LogFile, ConcurrentWritersNeverMixLines) {
  dir_.MakeDir("log");
  const int kLines = 500;
  // The watchdog's lines go only into a file that exists: one receive line
  // makes it before both writers start, so that every line of both counts.
  frame::WriteLogLine("02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B \n");
  std::thread receiver([] {
    for (int i = 0; i < kLines; ++i)
      frame::WriteLogLine("02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B \n");
  });
  std::thread watchdog([] {
    for (int i = 0; i < kLines; ++i) AppendLogLine("\n07.03 10:00 Error no watchdog received\n");
  });
  receiver.join();
  watchdog.join();
  std::string text = dir_.Read("log/ORVALDIX_0703.LOG");
  const std::string dump = TextModeBytes("02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B \n");
  // The watchdog's line with the line end that AppendLogLine adds.
  const std::string error = TextModeBytes("\n07.03 10:00 Error no watchdog received\n\n");
  size_t dumps = 0, errors = 0, pos = 0;
  while ((pos = text.find(dump, pos)) != std::string::npos) {
    ++dumps;
    ++pos;
  }
  pos = 0;
  while ((pos = text.find(error, pos)) != std::string::npos) {
    ++errors;
    ++pos;
  }
  EXPECT_EQ(dumps, static_cast<size_t>(kLines) + 1);
  EXPECT_EQ(errors, static_cast<size_t>(kLines));
  // Nothing but whole lines of the two writers: no byte mixed in or lost.
  EXPECT_EQ(text.size(), dumps * dump.size() + errors * error.size());
}

// The day's file stays open between lines, yet each line goes to the file
// that stands at the day's name: one removed, moved away (a site's
// rotation) or replaced between two lines is not written on unseen.
TEST_F(LogFile, EachLineGoesToTheFileAtTheDaysNameWhateverHappenedToItBetween) {
  struct Case {
    const char* legend;
    int change;           // 0 removed, 1 moved away, 2 replaced by another file
    const char* atName;   // what the day's name then holds
    const char* movedTo;  // what the moved-away file holds (change 1)
  } cases[] = {
      {"the file removed: the next line makes it anew", 0, "second\n", nullptr},
      {"the file moved away: the next line makes a new one", 1, "second\n", "first\n"},
      {"another file moved into its place: the line goes into that", 2, "other\nsecond\n", nullptr},
  };
  dir_.MakeDir("log");
  const std::string day = "log/ORVALDIX_0703.LOG";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    std::filesystem::remove(dir_.File(day));
    std::filesystem::remove(dir_.File("log/moved"));
    frame::WriteLogLine("first\n");
    if (c.change == 0) std::filesystem::remove(dir_.File(day));
    if (c.change == 1) std::filesystem::rename(dir_.File(day), dir_.File("log/moved"));
    if (c.change == 2) {
      dir_.Write("log/other", TextModeBytes("other\n"));
      std::filesystem::rename(dir_.File("log/other"), dir_.File(day));
    }
    frame::WriteLogLine("second\n");
    EXPECT_EQ(dir_.Read(day), TextModeBytes(c.atName));
    if (c.movedTo != nullptr) {
      EXPECT_EQ(dir_.Read("log/moved"), TextModeBytes(c.movedTo));
    }
  }
  // AppendLogLine writes only into a file that is there, held open or not.
  std::filesystem::remove(dir_.File(day));
  AppendLogLine("lost");
  EXPECT_FALSE(dir_.Exists(day));
}

// The log folder is the event files' folder, which others write to: what is
// planted at the day's name is never written through and never blocks a
// line; the line alone is lost.
TEST_F(LogFile, APlantedEntryAtTheDaysNameIsNeverWrittenThrough) {
  struct Case {
    const char* legend;
    int kind;  // 0 a folder, 1 a link to a file outside, 2 a FIFO
  } cases[] = {
      {"a folder at the day's name", 0},
#ifndef _WIN32
      {"a link at the day's name to a file outside the folder", 1},
      {"a FIFO at the day's name", 2},
#endif
  };
  dir_.MakeDir("log");
  const std::string day = dir_.File("log/ORVALDIX_0703.LOG");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    std::filesystem::remove_all(day);
    dir_.Write("outside", "kept\n");
#ifndef _WIN32
    if (c.kind == 1) {
      ASSERT_EQ(symlink(dir_.File("outside").c_str(), day.c_str()), 0);
    }
    if (c.kind == 2) {
      ASSERT_EQ(mkfifo(day.c_str(), 0666), 0);
    }
#endif
    if (c.kind == 0) dir_.MakeDir("log/ORVALDIX_0703.LOG");
      // A reader of the FIFO (a planted one would have one) must not make the
      // lines go into it either.
#ifndef _WIN32
    int reader = c.kind == 2 ? open(day.c_str(), O_RDONLY | O_NONBLOCK) : -1;
#endif
    std::atomic<bool> returned{false};
    std::thread writer([&] {
      frame::WriteLogLine("DATL: 12\n");
      AppendLogLine("\n07.03 10:00 Error no watchdog received\n");
      returned = true;
    });
    testsupport::WaitUntil([&] { return returned.load(); });
    EXPECT_TRUE(returned.load()) << "a log line blocked";
#ifndef _WIN32
    if (!returned) close(open(day.c_str(), O_RDONLY | O_NONBLOCK));  // frees the writer
    if (reader >= 0) {
      char buffer[64];
      EXPECT_LE(read(reader, buffer, sizeof buffer), 0) << "a line went into the FIFO";
      close(reader);
    }
#endif
    writer.join();
    EXPECT_EQ(dir_.Read("outside"), "kept\n");
  }
}

}  // namespace
