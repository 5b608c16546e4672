// SPDX-License-Identifier: Apache-2.0
// The panel link from outside: the real host and module, a pseudo-terminal
// as the serial line and the test as the panel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::Bytes;
using testsupport::CHostRun;
using testsupport::Hex;
using testsupport::Layout1Frame;

// No watchdog advances the poll counter, so with an interval of 1 no poll
// ENQ ever goes out: the line carries only what the test provokes.
constexpr char kQuietLine[] =
    "[Config]\nEnqIntervalSec=1\nWriteDebugToLog=1\n[WatchDog]\nWatchDogActive=0\n";

std::string Today(const char* fmt) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &t);
  return buf;
}

std::string LogText(CHostRun& run) {
  return run.dir.Read("LOG/ORVALDIX_" + Today("%d%m") + ".LOG");
}

int CountAlr(CHostRun& run) {
  int n = 0;
  for (const std::string& name : run.dir.List("LOG"))
    if (name.size() > 4 && name.substr(name.size() - 4) == ".ALR") ++n;
  return n;
}

TEST(PanelLink, GreetsWithBothTelegramsExactly) {
  CHostRun run(kQuietLine);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  std::string got = run.pty.ReadExactly(40, 60000);
  EXPECT_EQ(Hex(got), Hex(Bytes(testsupport::kTelegram1) + Bytes(testsupport::kTelegram2)));
  EXPECT_EQ(Hex(run.pty.ReadFor(300)), "") << "nothing after the greeting";
}

TEST(PanelLink, GreetsWithOneEnqUnlessSendInitIsOne) {
  for (const char* value : {"0", "2"}) {
    CHostRun run(std::string("[Config]\nSendInit=") + value +
                 "\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n");
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    EXPECT_EQ(Hex(run.pty.ReadFor(500)), "05 ") << "SendInit=" << value;
  }
}

TEST(PanelLink, AnswersDleQuestionMarkButNotEnq) {
  CHostRun run(kQuietLine);
  ASSERT_TRUE(run.WaitLinkUp());
  run.pty.ReadExactly(40, 60000);
  struct Case {
    const char* legend;
    const char* send;
    const char* answer;
  } cases[] = {
      {"ENQ is a sign of life, not a question", "05", ""},
      {"DLE '?' is answered with ENQ", "10 3F", "05 "},
      {"DLE and another byte is dropped", "10 41", ""},
  };
  for (const Case& c : cases) {
    run.pty.Write(Bytes(c.send));
    EXPECT_EQ(Hex(run.pty.ReadFor(400)), c.answer) << c.legend;
  }
  std::string log = LogText(run);
  EXPECT_NE(log.find("\x05\nENQ Received\n?\nDLE Received\nDLE Received\n"), std::string::npos)
      << log;
}

TEST(PanelLink, OneAckPerFrameWhoseLengthByteCame) {
  const std::string alarm = Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", "");
  struct Case {
    const char* legend;
    std::string bytes;
    int acks;
    const char* dump;  // expected dump line, or nullptr
  } cases[] = {
      {"an alarm telegram", alarm, 1, nullptr},
      {"DATL 0: the count is 2", Bytes("02 00"), 1, "02 00 \n"},
      {"DATL 0 with one byte after it", Bytes("02 00 41"), 1, "02 00 \n"},
      {"a frame cut short", Bytes("02 55 00 00 03"), 1, "02 55 00 00 03 \n"},
      {"DATL 255 and 256 bytes after it", Bytes("02 FF") + std::string(256, 'A'), 1, nullptr},
      {"STX without a length byte", Bytes("02"), 0, nullptr},
      {"DLE then a frame: the STX is taken as the byte after DLE", Bytes("10") + alarm, 0, nullptr},
      {"garbage", "ABC", 0, nullptr},
  };
  for (const Case& c : cases) {
    CHostRun run(kQuietLine);
    ASSERT_TRUE(run.WaitLinkUp()) << c.legend;
    run.pty.ReadExactly(40, 60000);
    run.pty.Write(c.bytes);
    std::string answer = run.pty.ReadFor(600);
    EXPECT_EQ(Hex(answer), c.acks == 1 ? "06 " : "") << c.legend;
    std::string log = LogText(run);
    if (c.dump != nullptr) {
      EXPECT_NE(log.find(c.dump), std::string::npos) << c.legend << "\n" << log;
    }
  }
}

TEST(PanelLink, EventOutputsExistWhenTheAckComes) {
  CHostRun run(kQuietLine);
  ASSERT_TRUE(run.WaitLinkUp());
  run.pty.ReadExactly(40, 60000);
  for (int i = 0; i < 3; ++i) {
    run.pty.Write(Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", ""));
    ASSERT_EQ(Hex(run.pty.ReadExactly(1, 60000)), "06 ");
    EXPECT_EQ(CountAlr(run), i + 1);
  }
  EXPECT_GE(run.host->WaitForLine("Alr:8000 Msg:Melder 12/Halle 3/", 60000), 0)
      << run.host->Output();
}

// What a panel writes in one go after a silence (its buffer emptied, a line
// that was held up): the byte the frame's read takes past the frame's end is
// the next frame's STX, an ENQ or a DLE, and is handled as such. (A frame the
// same as the one before it in such a write is its resend: test_resend_e2e.)
TEST(PanelLink, NothingAfterAFrameInOneWriteIsLost) {
  const std::string alarm = Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", "");
  const std::string other = Layout1Frame(0x01, 0x13, "Melder 13", "Halle 3", "");
  struct Case {
    const char* legend;
    std::string bytes;
    const char* answer;  // what the host sends back, in order
    int alr;             // event files stored
  } cases[] = {
      {"two frames in one write: two ACKs, two events", alarm + other, "06 06 ", 2},
      {"three frames in one write", alarm + other + alarm, "06 06 06 ", 3},
      {"a frame and a DLE '?': the ACK, then the ENQ that answers", alarm + Bytes("10 3F"),
       "06 05 ", 1},
  };
  for (const Case& c : cases) {
    CHostRun run(kQuietLine);
    ASSERT_TRUE(run.WaitLinkUp()) << c.legend;
    run.pty.ReadExactly(40, 60000);
    run.pty.Write(c.bytes);
    const size_t want = std::string(c.answer).size() / 3;
    EXPECT_EQ(Hex(run.pty.ReadExactly(want, 60000)), c.answer) << c.legend;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CountAlr(run) == c.alr; })) << c.legend;
  }
}

// A batch file that records its call and then runs until the test lets it
// go (a file "release" appears; a minute at most, should the test be gone),
// so that a started batch is there to be seen.
constexpr char kHeldBatch[] =
    "#!/bin/sh\n"
    "printf '%s|' \"$@\" >> calls.txt\n"
    "echo >> calls.txt\n"
    "i=0\n"
    "while [ ! -e release ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";

// The processes whose parent is `host`, as their /proc entries.
std::vector<std::string> HostChildren(pid_t host) {
  std::vector<std::string> found;
  for (const std::string& entry : testsupport::CScratchDir::ListPath("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = testsupport::ReadProcFile("/proc/" + entry + "/status");
    size_t at = status.find("\nPPid:\t");
    if (at != std::string::npos && std::atol(status.c_str() + at + 7) == host)
      found.push_back("/proc/" + entry);
  }
  return found;
}

// The batch processes the host has started and that still run, as their
// command lines (words joined by '|').
std::vector<std::string> RunningBatches(pid_t host) {
  std::vector<std::string> found;
  for (const std::string& child : HostChildren(host)) {
    std::string cmdline = testsupport::ReadProcFile(child + "/cmdline");
    if (cmdline.find("ORVALDIX.BAT") == std::string::npos) continue;
    std::replace(cmdline.begin(), cmdline.end(), '\0', '|');
    found.push_back(cmdline);
  }
  return found;
}

// Lets the held batch files end, and waits for them, however the test ends.
struct CBatchRelease {
  CHostRun& run;
  ~CBatchRelease() {
    run.dir.Write("release", "");
    int64_t end = testsupport::NowMs() + 60000;
    while (!RunningBatches(run.host->pid()).empty() && testsupport::NowMs() < end) usleep(20000);
  }
};

TEST(PanelLink, TheAckComesAfterTheEventsOutputsAndNeverWithinThePause) {
  // The frame is handled within the 20 ms pause after it, so the ACK comes
  // at the later of the pause's end and the handling's: only lower bounds
  // are checked, which hold however slow the machine.
  struct {
    const char* legend;
    bool slowStart;      // every batch start takes 300 ms more (a preload)
    int64_t leastAckMs;  // from the frame's last byte
  } cases[] = {
      {"handling within the pause: the ACK after the pause", false, 20},
      {"handling that outlasts the pause: the ACK after the handling", true, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    testsupport::CHostOptions options;
    if (c.slowStart)
      options.env = {{"LD_PRELOAD", SLOW_SPAWN_FILE}, {"ORVALDIX_TEST_SPAWN_DELAY_MS", "300"}};
    CHostRun run(kQuietLine, options);
    run.dir.Write("ORVALDIX.BAT", kHeldBatch, 0755);
    CBatchRelease release{run};
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    run.pty.ReadExactly(40, 60000);
    const std::string frame = Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", "");
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      // The clock starts before the frame goes out in one write: the host
      // cannot have its last byte sooner. (Written in two parts, a test
      // thread held up between them for longer than the host's 10 ms read
      // makes the host take the frame as ended at the first part, and its
      // pause then rightly ends before "the last byte" plus 20 ms.)
      const int64_t lastByte = platform::MonotonicNs();
      run.pty.Write(frame);
      ASSERT_EQ(Hex(run.pty.ReadExactly(1, 60000)), "06 ");
      const int64_t ack = platform::MonotonicNs();
      EXPECT_GE(ack - lastByte, c.leastAckMs * 1000000LL) << "the ACK came too soon";

      // By then the event's files are there and its batch file runs.
      std::vector<std::string> alr, msg;
      for (const std::string& name : run.dir.List("LOG")) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".ALR") alr.push_back(name);
        if (name.size() > 4 && name.substr(name.size() - 4) == ".MSG") msg.push_back(name);
      }
      EXPECT_EQ(alr.size(), static_cast<size_t>(i + 1));
      EXPECT_EQ(msg.size(), static_cast<size_t>(i + 1));
      // Every batch file is started by then: the host has a child for each.
      // Which program a child runs is read after: a child's command line
      // reads empty for a moment after its exec, until the program's loader
      // has set it up, and the host may send the ACK in that moment.
      EXPECT_EQ(HostChildren(run.host->pid()).size(), static_cast<size_t>(i + 1));
      std::vector<std::string> batches;
      testsupport::WaitUntil([&] {
        batches = RunningBatches(run.host->pid());
        return batches.size() >= static_cast<size_t>(i + 1);
      });
      EXPECT_EQ(batches.size(), static_cast<size_t>(i + 1));
      // In file mode the batch file is given the event's .MSG path.
      for (const std::string& name : msg) {
        bool started = false;
        for (const std::string& b : batches)
          started = started || b.find("/" + name + "|") != std::string::npos;
        EXPECT_TRUE(started) << "no batch file runs for " << name << ": "
                             << testing::PrintToString(batches);
      }
    }
  }
}

TEST(PanelLink, FrameTraceLinesInOrder) {
  CHostRun run{std::string(kQuietLine)};
  ASSERT_TRUE(run.WaitLinkUp());
  run.pty.ReadExactly(40, 60000);
  std::string frame = Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", "");
  run.pty.Write(frame);
  ASSERT_EQ(Hex(run.pty.ReadExactly(1, 60000)), "06 ");
  run.pty.Write("Z");
  run.pty.ReadFor(300);
  std::string log = LogText(run);
  std::string expected = "DATL: 85\nRead chars 87\n" + Hex(frame) + "\nSending ACK\nNo STX: Z\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST(PanelLink, LogSwitchesToTheNewDayAtMidnight) {
  if (!testsupport::FakeTimeReachesTheHost())
    GTEST_SKIP() << "faked time does not reach an emulated host";
  // The host starts at 23:59:58 of 7 March and crosses midnight.
  testsupport::CHostOptions options;
  options.env = testsupport::FakeTime("@2026-03-07 23:59:58");
  CHostRun run(kQuietLine, options);
  ASSERT_TRUE(run.WaitLinkUp());
  run.pty.ReadExactly(40, 60000);
  run.pty.Write(Bytes("05"));
  run.pty.ReadFor(300);
  // Wait until the new day has surely begun for the host.
  for (int i = 0; i < 50 && !run.dir.Exists("LOG/ORVALDIX_0803.LOG"); ++i) {
    run.pty.Write(Bytes("05"));
    run.pty.ReadFor(200);
  }
  EXPECT_NE(run.dir.Read("LOG/ORVALDIX_0703.LOG").find("ENQ Received"), std::string::npos);
  std::string next = run.dir.Read("LOG/ORVALDIX_0803.LOG");
  EXPECT_EQ(next.rfind("\x05\nENQ Received\n", 0), 0u) << next;
}

}  // namespace

namespace {

double HostCpuSeconds(pid_t pid) {
  std::string stat = testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; fields >> f && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::atol(f.c_str());
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(PanelLink, VanishedDeviceCostsNoCpuAndFramesFlowAfterItsReturn) {
  testsupport::CScratchDir links;
  const std::string link = links.File("panel");
  auto first = std::make_unique<testsupport::CPtyPair>();
  ASSERT_EQ(symlink(first->slavePath().c_str(), link.c_str()), 0);
  testsupport::CHostOptions options;
  options.device = link;
  CHostRun run(kQuietLine, options);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  first->ReadExactly(40, 60000);

  // Unplugged: the link goes (as udev removes a by-id link), the line hangs up.
  unlink(link.c_str());
  first.reset();
  ASSERT_GE(run.host->WaitForLine("the device is gone", 60000), 0) << run.host->Output();
  double before = HostCpuSeconds(run.host->pid());
  int64_t start = testsupport::NowMs();
  sleep(3);
  double share =
      (HostCpuSeconds(run.host->pid()) - before) / ((testsupport::NowMs() - start) / 1000.0);
  EXPECT_LT(share, 0.02) << "CPU share of one core while the device is gone";

  testsupport::CPtyPair second;
  ASSERT_EQ(symlink(second.slavePath().c_str(), link.c_str()), 0);
  ASSERT_GE(run.host->WaitForLine("the device is back", 60000), 0) << run.host->Output();
  for (int i = 0; i < 3; ++i) {
    second.Write(Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", ""));
    EXPECT_EQ(Hex(second.ReadExactly(1, 60000)), "06 ") << "frame " << i << " after the return";
  }
}

}  // namespace
