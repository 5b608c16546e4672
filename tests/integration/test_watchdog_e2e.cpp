// SPDX-License-Identifier: Apache-2.0
// The watchdog from outside: the real host and module, a pseudo-terminal,
// a real kjarun.cmd, and faketime for the long countdown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::Bytes;
using testsupport::CHostRun;

constexpr char kRecordingAlarm[] = "#!/bin/sh\necho \"$@\" >> alarms.txt\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(WatchdogEndToEnd, TimeoutZeroRaisesTheAlarmEveryTick) {
  CHostRun run("[WatchDog]\nTimeout=0\nSleepAfterAlarm=0\n");
  run.dir.Write("kjarun.cmd", kRecordingAlarm, 0755);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  // A sign of life creates today's log file, so that the error line has a
  // file to go to; with Timeout 0 it reloads the counter to 0.
  run.pty.Write(Bytes("05"));
  // What the line carries meanwhile is kept for the telegram counts below.
  std::string line;
  auto eightAlarmsAndTheResends = [&] {
    line += run.pty.ReadFor(100);
    return Count(run.dir.Read("alarms.txt"), "5000\n") >= 8 &&
           Count(line, Bytes(testsupport::kTelegram1)) >= 3;
  };
  EXPECT_TRUE(testsupport::WaitUntil(eightAlarmsAndTheResends, 180000))
      << "waited for 8 alarms and telegram 1 three times; alarms.txt holds: "
      << run.dir.Read("alarms.txt") << "; the line carried " << testsupport::Hex(line);

  std::string alarms = run.dir.Read("alarms.txt");
  EXPECT_EQ(Count(alarms, "\n"), Count(alarms, "5000\n")) << "only the alarm number is passed";
  EXPECT_GE(run.host->WaitForLine("No WatchDog received -> Start alarm 5000", 100), 0);
  std::string log;
  for (const std::string& name : run.dir.List("LOG")) log += run.dir.Read("LOG/" + name);
  EXPECT_GE(Count(log, " Error no watchdog received\n\n"), 8u) << log;
  // The greeting, then the resends at -5 and -10; telegram 2 only in the
  // greeting, since the counter never gets above 10.
  EXPECT_GE(Count(line, Bytes(testsupport::kTelegram1)), 3u);
  EXPECT_EQ(Count(line, Bytes(testsupport::kTelegram2)), 1u);
}

// How much faster the faked clock runs. Each tick sleeps a faked second, so
// every real millisecond that a tick waits for a CPU adds kSpeed faked ones:
// at 10 a loaded machine may keep each tick 50 ms from its CPU before the
// countdown of Timeout x 120 reads as one of Timeout x 180.
constexpr int kSpeed = 10;

TEST(WatchdogEndToEnd, CountdownUnderFaketime) {
  if (!testsupport::FakeTimeReachesTheHost())
    GTEST_SKIP() << "faked time does not reach an emulated host";
  // Two hosts at once, time running 100 times faster: one panel stays
  // silent, the other (panel-sim) sends ENQ every real second, which is
  // every 100 ticks.
  testsupport::CHostOptions fast;
  fast.env = testsupport::FakeTime("+0 x" + std::to_string(kSpeed));
  // Timeout 1: 121 ticks, 12 real seconds at the faked rate.
  constexpr char kOneTimeout[] = "[WatchDog]\nTimeout=1\n";
  CHostRun silent(kOneTimeout, fast);
  silent.dir.Write("kjarun.cmd", kRecordingAlarm, 0755);
  testsupport::CScratchDir simDir;
  std::string link = simDir.File("panel");
  testsupport::CChild sim(
      {testsupport::PanelSimPath(), "--pty", link, "--enq-every", "1", "--quiet"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return simDir.Exists("panel"); }))
      << "waited for panel-sim's link; it said: " << sim.Output();
  testsupport::CHostOptions fastPolled = fast;
  fastPolled.device = link;
  CHostRun polled(kOneTimeout, fastPolled);
  polled.dir.Write("kjarun.cmd", kRecordingAlarm, 0755);
  ASSERT_TRUE(silent.WaitLinkUp()) << silent.host->Output();
  ASSERT_TRUE(polled.WaitLinkUp()) << polled.host->Output();

  int alarmLine = silent.host->WaitForLine("No WatchDog received -> Start alarm 5000", 180000);
  ASSERT_GE(alarmLine, 0) << "waited for the silent host's alarm; it said: "
                          << silent.host->Output();
  std::vector<std::string> lines = silent.host->Lines();
  // Faked time stamps: from "running" to the alarm about 121 seconds.
  auto secondsOf = [](const std::string& l) {
    return std::stoi(l.substr(11, 2)) * 3600 + std::stoi(l.substr(14, 2)) * 60 +
           std::stoi(l.substr(17, 2));
  };
  int start = -1;
  for (const std::string& l : lines)
    if (l.find("running 1 module") != std::string::npos) start = secondsOf(l);
  int took = (secondsOf(lines[static_cast<size_t>(alarmLine)]) - start + 86400) % 86400;
  EXPECT_GE(took, 121);
  // How far past 121 the alarm lands depends on the machine's load (see
  // kSpeed), not on the plug-in: the exact course of ticks is the watchdog
  // test's, on an injected clock. Here the bound only tells a countdown of
  // the right size from one of another (Timeout x 180 would be 181).
  EXPECT_LT(took, 181);
  EXPECT_EQ(polled.host->WaitForLine("No WatchDog", 10), -1) << polled.host->Output();
  EXPECT_FALSE(polled.dir.Exists("alarms.txt"));
}

}  // namespace

namespace {

// Arrival times (ms) of the ENQ bytes on the line during `ms`.
std::vector<int64_t> EnqArrivals(testsupport::CPtyPair& pty, int ms) {
  std::vector<int64_t> at;
  int64_t start = testsupport::NowMs();
  while (testsupport::NowMs() - start < ms) {
    std::string got = pty.ReadFor(5, 64);
    for (char c : got)
      if (c == 0x05) at.push_back(testsupport::NowMs() - start);
  }
  return at;
}

TEST(PollEnq, FollowsTheWatchdogTicks) {
  struct Case {
    const char* legend;
    const char* settings;
    size_t least, most;  // ENQs within 6 s
  } cases[] = {
      {"watchdog running, EnqIntervalSec 2: one ENQ every second tick", "", 2, 4},
      {"watchdog off, EnqIntervalSec 1: nothing advances the count, no ENQ",
       "[Config]\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n", 0, 0},
      {"EnqIntervalSec 0: an ENQ on every pass of the loop (about 30 a second)",
       "[Config]\nEnqIntervalSec=0\n[WatchDog]\nWatchDogActive=0\n", 100, 250},
  };
  for (const Case& c : cases) {
    CHostRun run(c.settings);
    ASSERT_TRUE(run.WaitLinkUp()) << c.legend;
    run.pty.ReadExactly(40, 60000);
    std::vector<int64_t> at = EnqArrivals(run.pty, 6000);
    EXPECT_GE(at.size(), c.least) << c.legend;
    EXPECT_LE(at.size(), c.most) << c.legend;
    if (c.least == 2) {
      for (size_t i = 1; i < at.size(); ++i)
        EXPECT_NEAR(static_cast<double>(at[i] - at[i - 1]), 2000, 300) << c.legend;
    }
  }
}

}  // namespace
