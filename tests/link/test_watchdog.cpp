// SPDX-License-Identifier: Apache-2.0
// The watchdog's course of ticks, followed tick by tick with recorded
// actions instead of a clock, a port and kjarun.cmd.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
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

  EXPECT_EQ(rec.alarms,
            (std::vector<int>{n + 1, n + 1 + (holdOff + 1), n + 1 + 2 * (holdOff + 1)}));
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

// ---- Quiet ticks: the thread sleeps until the tick that acts ----------------

constexpr int64_t kS = 1000000000LL;

// What happens from outside at a time: the panel's sign of life (the
// receive loop reloads the counter), a poll ENQ (SecondsSinceEnq back to 0),
// or someone reading both counts. Each counts the due quiet ticks first, as
// the receive loop does.
struct CEvent {
  enum Kind { kReload, kPolled, kLook } kind;
  int64_t atNs;
};

// Actions on a clock of their own, deadlines as the thread's: each Sleep
// ends a whole number of milliseconds after the last, and the events that
// fall within it happen on the way.
class CTimedActions : public CWatchdogActions {
 public:
  CTimedActions(std::vector<CEvent> events, int32_t reloadTo)
      : events_(std::move(events)), reloadTo_(reloadTo) {}
  void Sleep(int milliseconds) override {
    ++sleeps;
    lastNs_ += milliseconds * 1000000LL;
    while (next_ < events_.size() && events_[next_].atNs <= lastNs_) Happen(events_[next_++]);
    panellink::CountDueTicks(lastNs_);
  }
  void WillTickIn(int milliseconds) override {
    panellink::SetNextTick(lastNs_ + milliseconds * 1000000LL);
  }
  void PlanQuiet(int32_t ticks) override {
    panellink::PlanQuietTicks(lastNs_ + panellink::kTickNs, ticks);
    lastNs_ += ticks * panellink::kTickNs;
  }
  void SendTelegram1() override { acts.emplace_back('1', lastNs_); }
  void SendTelegram2() override { acts.emplace_back('2', lastNs_); }
  void RaiseAlarm() override { acts.emplace_back('A', lastNs_); }

  int64_t NowNs() const { return lastNs_; }
  int sleeps = 0;
  std::vector<std::tuple<char, int64_t>> acts;               // what, when
  std::vector<std::tuple<int64_t, int32_t, int32_t>> looks;  // when, counter, since ENQ

 private:
  void Happen(const CEvent& e) {
    panellink::CountDueTicks(e.atNs);
    if (e.kind == CEvent::kReload) WatchdogCounter.store(reloadTo_);
    if (e.kind == CEvent::kPolled) SecondsSinceEnq.store(0);
    looks.emplace_back(e.atNs, WatchdogCounter.load(), SecondsSinceEnq.load());
  }

  std::vector<CEvent> events_;
  size_t next_ = 0;
  int32_t reloadTo_;
  int64_t lastNs_ = 0;
};

struct CQuietCase {
  const char* legend;
  int32_t counter;  // the countdown a sign of life grants (and the start's)
  int32_t holdOffTicks;
  int64_t spanNs;
  std::vector<CEvent> events;  // besides a look every 700 ms
  // Wake-ups of the thread that sleeps until a tick acts, besides one for
  // each such tick and one for each resend's pause.
  int otherWakeUps;
};

// Runs the course over `c` for its span, tick by tick or step by step.
CTimedActions RunCourse(const CQuietCase& c, bool stepping) {
  std::vector<CEvent> events = c.events;
  for (int64_t t = 350 * 1000000LL; t < c.spanNs; t += 700 * 1000000LL)
    events.push_back({CEvent::kLook, t});
  std::stable_sort(events.begin(), events.end(),
                   [](const CEvent& a, const CEvent& b) { return a.atNs < b.atNs; });
  WatchdogCounter.store(c.counter);
  panellink::PlanQuietTicks(0, 0);
  CTimedActions actions(events, c.counter);
  CWatchdogCourse course(&actions, c.holdOffTicks);
  course.Start();
  while (actions.NowNs() < c.spanNs) stepping ? course.Step() : course.Tick();
  EXPECT_EQ(panellink::PlannedTicksLeft(), 0);
  // A plan may end past the span: what acted after it is not compared.
  std::erase_if(actions.acts, [&](const auto& act) { return std::get<1>(act) >= c.spanNs; });
  panellink::PlanQuietTicks(0, 0);
  panellink::NextTickNs.store(0);
  return actions;
}

std::vector<CEvent> Every(CEvent::Kind kind, int64_t fromNs, int64_t periodNs, int64_t toNs) {
  std::vector<CEvent> events;
  for (int64_t t = fromNs; t < toNs; t += periodNs) events.push_back({kind, t});
  return events;
}

std::vector<CEvent> Joined(std::vector<CEvent> a, const std::vector<CEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const CQuietCase kQuietCases[] = {
    {"default settings, silence for two hours: resends, alarm, hold-off, alarm again",
     1800,
     3600,
     7300 * kS,
     {},
     80},
    {"a panel that polls every 7 s for a minute, then falls silent; polls of ours every 2 s", 240,
     60, 900 * kS,
     Joined(Every(CEvent::kReload, 3 * kS + kS / 4, 7 * kS, 60 * kS),
            Every(CEvent::kPolled, 2 * kS + 1000000, 2 * kS, 900 * kS)),
     3},
    {"the panel answers the first resend within its pause: telegram 2, then a new countdown",
     120,
     3600,
     400 * kS,
     {{CEvent::kReload, 110 * kS + kS / 2}},
     20},
    {"back during the alarm's hold-off, silent again: the countdown and the hold-off decide",
     20,
     100,
     300 * kS,
     {{CEvent::kReload, 26 * kS + kS / 3}},
     60},
    {"Timeout 0: the panel's signs of life reload 0, the alarm follows the hold-off", 0, 3, 60 * kS,
     Every(CEvent::kReload, kS / 3, 3 * kS / 2, 60 * kS), 3},
};

TEST(WatchdogQuietTicks, SleepingUntilATickActsChangesNothingOutside) {
  for (const CQuietCase& c : kQuietCases) {
    SCOPED_TRACE(c.legend);
    const CTimedActions tickByTick = RunCourse(c, false);
    const CTimedActions stepping = RunCourse(c, true);
    ASSERT_FALSE(tickByTick.acts.empty());
    EXPECT_EQ(stepping.acts, tickByTick.acts) << "resends and alarms at the same moments";
    EXPECT_EQ(stepping.looks, tickByTick.looks) << "the counts as anyone reads them";
    const int acting = static_cast<int>(stepping.acts.size());
    EXPECT_LE(stepping.sleeps, 2 * acting + c.otherWakeUps)
        << acting << " resends and alarms; " << tickByTick.sleeps << " wake-ups tick by tick";
  }
}

TEST(WatchdogQuietTicks, TheNextActingTick) {
  struct Case {
    const char* legend;
    int32_t counter, holdOff, tick;
  } cases[] = {
      {"counting down from 1800: the resend at 10", 1800, 0, 1790},
      {"at 10 already: the resend at 5", 10, 0, 5},
      {"at 5: the alarm once below 0", 5, 0, 6},
      {"below 0 in a hold-off of 12: the resend at -10 first", -6, 12, 4},
      {"below 0 at -5, hold-off of 3: the alarm when it has run out", -5, 3, 4},
      {"a countdown longer than a plan: an hour of ticks at most", INT32_MAX, 0,
       panellink::kLongestQuietTicks + 1},
      {"the counter wraps at its lowest: counts from the top", INT32_MIN, 0,
       panellink::kLongestQuietTicks + 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(panellink::NextActingTick(c.counter, c.holdOff), c.tick) << c.legend;
}

}  // namespace
