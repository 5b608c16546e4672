// SPDX-License-Identifier: Apache-2.0
// The watchdog's course of ticks, followed tick by tick with recorded
// actions instead of a clock, a port and kjarun.cmd.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/link.h"
#include "link/watchdog.h"

namespace {

using panellink::CWatchdogActions;
using panellink::CWatchdogCourse;

// Records what each tick did. `duringResendPause` runs in the 1000 ms pause
// after telegram 1, where a real panel may show a sign of life.
class CRecorder : public CWatchdogActions {
 public:
  void Sleep(int milliseconds) override {
    ++sleeps;
    if (inResend && duringResendPause) duringResendPause(tick);
    EXPECT_EQ(milliseconds, 1000);
  }
  void SendTelegram1() override {
    telegram1.push_back(tick);
    inResend = true;
  }
  void SendTelegram2() override { telegram2.push_back(tick); }
  void RaiseAlarm() override { alarms.push_back(tick); }

  int tick = 0;
  bool inResend = false;
  int sleeps = 0;
  std::function<void(int)> duringResendPause;
  std::vector<int> telegram1, telegram2, alarms;
};

// Runs ticks 1..last; `beforeTick(t)` may reload the counter as the receive
// loop does on a sign of life.
void RunTicks(CWatchdogCourse& course, CRecorder& rec, int last,
              const std::function<void(int)>& beforeTick = {}) {
  for (int t = 1; t <= last; ++t) {
    if (beforeTick) beforeTick(t);
    rec.tick = t;
    rec.inResend = false;
    course.Tick();
  }
}

std::vector<int> ExpectedResends(int32_t start, int first, int last) {
  std::vector<int> ticks;
  for (int t = first; t <= last; ++t) {
    int32_t c = start - t;
    if (c == 10 || c == 5 || (c < 0 && c % 5 == 0)) ticks.push_back(t);
  }
  return ticks;
}

TEST(WatchdogCourse, SilenceWithDefaultSettings) {
  // Timeout 15 and SleepAfterAlarm 60: N = 1800 ticks, hold-off 3600 ticks.
  const int32_t n = 1800, holdOff = 3600;
  WatchdogCounter.store(n);
  CRecorder rec;
  CWatchdogCourse course(&rec, holdOff);
  course.Start();
  const int last = n + 1 + 2 * (holdOff + 1) + 20;
  RunTicks(course, rec, last);

  EXPECT_EQ(rec.alarms, (std::vector<int>{n + 1, n + 1 + (holdOff + 1), n + 1 + 2 * (holdOff + 1)}));
  EXPECT_EQ(rec.telegram1, ExpectedResends(n, 1, last));
  ASSERT_GE(rec.telegram1.size(), 3u);
  EXPECT_EQ(rec.telegram1[0], n - 10);
  EXPECT_EQ(rec.telegram1[1], n - 5);
  EXPECT_EQ(rec.telegram1[2], n + 5);  // never at 0
  EXPECT_TRUE(rec.telegram2.empty());
  EXPECT_EQ(SecondsSinceEnq.load(), last);
  // One pause a tick plus one per resend.
  EXPECT_EQ(rec.sleeps, last + static_cast<int>(rec.telegram1.size()));
}

TEST(WatchdogCourse, HoldOffTable) {
  struct Case {
    const char* legend;
    int32_t counter;
    int32_t holdOffTicks;
    int lastTick;
    std::vector<int> alarms;
  } cases[] = {
      {"small countdown, one-minute hold-off", 20, 60, 200, {21, 82, 143}},
      {"SleepAfterAlarm 0: an alarm every tick below 0", 3, 0, 8, {4, 5, 6, 7, 8}},
      {"SleepAfterAlarm below 0 acts as 0", 3, -60, 6, {4, 5, 6}},
      {"Timeout 0: the first tick already finds the counter below 0", 0, 2, 9, {1, 4, 7}},
  };
  for (const Case& c : cases) {
    WatchdogCounter.store(c.counter);
    CRecorder rec;
    CWatchdogCourse course(&rec, c.holdOffTicks);
    course.Start();
    RunTicks(course, rec, c.lastTick);
    EXPECT_EQ(rec.alarms, c.alarms) << c.legend;
    EXPECT_EQ(rec.telegram1, ExpectedResends(c.counter, 1, c.lastTick)) << c.legend;
  }
}

TEST(WatchdogCourse, TelegramTwoOnlyAfterASignOfLifeDuringThePause) {
  const int32_t n = 120;
  WatchdogCounter.store(n);
  CRecorder rec;
  // The panel answers the first resend (at c = 10) within the pause.
  rec.duringResendPause = [&](int tick) {
    if (tick == n - 10) WatchdogCounter.store(n);
  };
  CWatchdogCourse course(&rec, 3600);
  course.Start();
  RunTicks(course, rec, 2 * n + 1);
  EXPECT_EQ(rec.telegram2, std::vector<int>{n - 10});
  // The countdown restarted from the reload in the pause of tick n - 10.
  EXPECT_EQ(rec.alarms, std::vector<int>{n - 10 + n + 1});
  EXPECT_EQ(rec.telegram1, (std::vector<int>{n - 10, 2 * n - 20, 2 * n - 15, 2 * n - 5, 2 * n}));
}

TEST(WatchdogCourse, TimeoutZeroNeverSendsTelegramTwo) {
  // A panel that polls every tick reloads 0 x 120 = 0: the counter is -1
  // at every tick, never a resend point, and the alarm follows the hold-off.
  CRecorder rec;
  rec.duringResendPause = [](int) { WatchdogCounter.store(0); };
  CWatchdogCourse course(&rec, 1);
  course.Start();
  WatchdogCounter.store(0);
  RunTicks(course, rec, 6, [](int) { WatchdogCounter.store(0); });
  EXPECT_EQ(rec.alarms, (std::vector<int>{1, 3, 5}));
  EXPECT_TRUE(rec.telegram1.empty());
  EXPECT_TRUE(rec.telegram2.empty());
}

TEST(WatchdogCourse, RegularSignsOfLifeKeepItQuiet) {
  const int32_t n = 240;
  WatchdogCounter.store(n);
  CRecorder rec;
  CWatchdogCourse course(&rec, 3600);
  course.Start();
  // A sign of life every N - 11 ticks: the counter never reaches 10.
  RunTicks(course, rec, 10 * n, [&](int t) {
    if (t % (n - 11) == 0) WatchdogCounter.store(n);
  });
  EXPECT_TRUE(rec.telegram1.empty());
  EXPECT_TRUE(rec.alarms.empty());
}

TEST(WatchdogCourse, ReturnAndNewSilenceWaitForCountdownAndHoldOff) {
  struct Case {
    const char* legend;
    int32_t holdOffTicks;
    int secondAlarm;
  } cases[] = {
      // N = 20: first alarm at 21; the panel is back before tick 27 and
      // silent again from then: the countdown runs out at tick 47.
      {"hold-off shorter than the countdown: the countdown decides", 5, 26 + 21},
      {"hold-off longer: the earlier alarm's hold-off still counts", 100, 21 + 101},
  };
  for (const Case& c : cases) {
    const int32_t n = 20;
    WatchdogCounter.store(n);
    CRecorder rec;
    CWatchdogCourse course(&rec, c.holdOffTicks);
    course.Start();
    RunTicks(course, rec, 200, [&](int t) {
      if (t == 27) WatchdogCounter.store(n);
    });
    ASSERT_GE(rec.alarms.size(), 2u) << c.legend;
    EXPECT_EQ(rec.alarms[0], 21) << c.legend;
    EXPECT_EQ(rec.alarms[1], c.secondAlarm) << c.legend;
  }
}

TEST(WatchdogCourse, CounterWrapsInsteadOfOverflowing) {
  WatchdogCounter.store(INT32_MIN);
  CRecorder rec;
  CWatchdogCourse course(&rec, 0);
  course.Start();
  RunTicks(course, rec, 1);
  EXPECT_EQ(WatchdogCounter.load(), INT32_MAX);
  EXPECT_TRUE(rec.alarms.empty());
}

}  // namespace
