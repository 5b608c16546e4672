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

 private:
  CWatchdogActions* actions_;
  int32_t holdOffTicks_;
  int32_t holdOff_ = 0;
};

// Counter values at which the telegrams are resent: 10, 5, and every
// negative multiple of 5 (never 0).
bool IsResendPoint(int32_t counter);

}  // namespace panellink
