// SPDX-License-Identifier: Apache-2.0
// The working folder taken away under the running host and put back: the
// real host with the real module, the test as the panel on a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::CHostRun;
using testsupport::Layout1Frame;
using testsupport::WaitUntil;

constexpr char kQuietLine[] =
    "[Config]\nEnqIntervalSec=1\nWriteToLog=0\n[WatchDog]\nWatchDogActive=0\n";

int CountAlr(const std::string& log) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(log, ec))
    if (e.path().extension() == ".ALR") ++n;
  return n;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sends one alarm and says whether the panel got its ACK.
bool SendAlarm(CHostRun& run) {
  run.pty.Write(Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", ""));
  return run.pty.ReadExactly(1, 60000) == "\x06";
}

struct CCase {
  const char* legend;
  bool keepOld;  // the old folder is renamed away (else removed)
  bool makeLog;  // the new folder comes with its LOG folder
};

const CCase kCases[] = {
    {"removed, then made again with LOG and the batch file", false, true},
    {"renamed away, another put in its place", true, true},
    {"removed, then made again without LOG: the host makes it", false, false},
};

TEST(WorkdirMends, TheHostGoesBackIntoTheFolderOfItsPath) {
  for (const CCase& c : kCases) {
    SCOPED_TRACE(c.legend);
    CHostRun run(kQuietLine);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    run.pty.ReadExactly(40, 60000);  // the greeting telegrams
    const std::string path = run.dir.path();
    ASSERT_TRUE(SendAlarm(run)) << run.host->Output();
    ASSERT_TRUE(WaitUntil([&] { return run.Calls().size() == 1; })) << run.host->Output();

    const std::string old = path + ".old";
    if (c.keepOld) {
      ASSERT_EQ(std::rename(path.c_str(), old.c_str()), 0);
    } else {
      std::filesystem::remove_all(path);
    }
    EXPECT_GE(run.host->WaitForLine("the working folder " + path + " is gone", 60000), 0)
        << run.host->Output();

    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    if (c.makeLog) run.dir.MakeDir("LOG");
    run.dir.Write("ORVALDIX.BAT", testsupport::kRecordingBatch, 0755);
    EXPECT_GE(run.host->WaitForLine("the working folder " + path +
                                        " was made again (or replaced): the host works "
                                        "in it again",
                                    60000),
              0)
        << run.host->Output();
    if (!c.makeLog) {
      EXPECT_GE(run.host->WaitForLine("made the missing folder " + path + "/LOG", 60000), 0)
          << run.host->Output();
    }

    // The next event is stored in the new folder and handed on from there.
    ASSERT_TRUE(SendAlarm(run)) << run.host->Output();
    EXPECT_TRUE(WaitUntil([&] { return run.Calls().size() == 1; })) << run.host->Output();
    EXPECT_EQ(CountAlr(path + "/LOG"), 1);
    if (c.keepOld) {
      EXPECT_EQ(CountAlr(old + "/LOG"), 1) << "the old folder took the second event";
      std::filesystem::remove_all(old);
    }
    EXPECT_EQ(CountOf(run.host->Output(), "was made again"), 1u) << run.host->Output();
  }
}

}  // namespace
