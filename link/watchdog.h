// SPDX-License-Identifier: Apache-2.0
// The watchdog's course of ticks, apart from the thread that drives it, so
// that a silence can be followed tick by tick without waiting.
#pragma once

#include <cstdint>

class CHostService;

namespace panellink {

// At start: one status line when kjarun.cmd could not be started (missing,
// not a file, not readable).
void SayAlarmProblem(CHostService* host);

// What a tick does to the outside world. The production actions sleep,
// write to the port and start kjarun.cmd; a test records instead.
class CWatchdogActions {
 public:
  virtual ~CWatchdogActions() = default;
  virtual void Sleep(int milliseconds) = 0;
  // The next tick counts in `milliseconds` from now (said before each wait
  // that ends in a tick, so that the receive loop can sleep until then).
  virtual void WillTickIn(int /*milliseconds*/) {}
  // The next `ticks` ticks only count: slept through, and counted by
  // whoever looks first (CountDueTicks) once their time has come. Said
  // before the tick that follows them, whose pause ends after them.
  virtual void PlanQuiet(int32_t /*ticks*/) {}
  virtual void SendTelegram1() = 0;
  virtual void SendTelegram2() = 0;
  // Runs the alarm command, shows the status line and logs the error line.
  virtual void RaiseAlarm() = 0;
};

// One watchdog: counts WatchdogCounter down and SecondsSinceEnq up once a
// tick, resends the start-up telegrams near and after the end of the
// countdown, and raises the alarm once the countdown has run out, then again
// after each hold-off of `holdOffTicks` (SleepAfterAlarm x 60).
class CWatchdogCourse {
 public:
  CWatchdogCourse(CWatchdogActions* actions, int32_t holdOffTicks);
  // Start of the thread: SecondsSinceEnq and the hold-off at 0.
  void Start();
  // One tick: pause 1000 ms, count, resend, hold-off or alarm.
  void Tick();
  // What the thread does over and over: the ticks before the next one that
  // acts (a resend or the alarm) planned as quiet ones, then that tick. A
  // sign of life meanwhile only moves what acts later, so the plan holds;
  // the tick at its end then finds nothing to do.
  void Step();

 private:
  CWatchdogActions* actions_;
  int32_t holdOffTicks_;
  int32_t holdOff_ = 0;
};

// Counter values at which the telegrams are resent: 10, 5, and every
// negative multiple of 5 (never 0).
bool IsResendPoint(int32_t counter);

// The most ticks planned at once: a silent watchdog still wakes once an
// hour, which costs nothing and bounds a plan.
constexpr int32_t kLongestQuietTicks = 3600;
constexpr int64_t kTickNs = 1000 * 1000000LL;

// Which of the next ticks (1: the next one) is the first that acts, from
// the counter and the hold-off as they stand: a resend point, or the
// counter below 0 once the hold-off has run out; kLongestQuietTicks + 1
// when none does before.
int32_t NextActingTick(int32_t counter, int32_t holdOff);

// Quiet ticks are counted by whoever looks at the counts: `count` ticks,
// the first at `firstNs` (MonotonicNs), one a second. Each counts
// WatchdogCounter down and SecondsSinceEnq up once its time has come, so
// that both read as if the watchdog had slept tick by tick. Any thread.
void PlanQuietTicks(int64_t firstNs, int32_t count);
// Counts the planned ticks due by `nowNs`; NextTickNs then says the next
// tick. Call before reading SecondsSinceEnq or storing either count.
void CountDueTicks(int64_t nowNs);
// NextTickNs = `ns`, unless planned ticks are still to be counted (their
// first is the next tick then).
void SetNextTick(int64_t ns);
// Planned ticks not counted yet.
int32_t PlannedTicksLeft();

}  // namespace panellink
