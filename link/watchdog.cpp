// SPDX-License-Identifier: Apache-2.0
// The watchdog: resends to wake a silent panel, then the alarm through
// kjarun.cmd, repeated after each hold-off while the panel stays silent.
#include "link/watchdog.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "frame/host/zodivev.h"
#include "frame/log.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "link/link.h"
#include "platform/platform.h"
#include "process/handoff.h"

namespace panellink {

namespace {
constexpr char kAlarmCommand[] = "kjarun.cmd";
constexpr int kTickMs = 1000;
constexpr int kResendPauseMs = 1000;
// Above this after the resend pause, the panel showed a sign of life during
// it (the receive loop reloaded the counter): telegram 2 follows.
constexpr int32_t kRevivedAbove = 10;

int32_t DecrementCounter() {
  // The atomic subtraction wraps; c is the value it stored.
  int32_t before = WatchdogCounter.fetch_sub(1);
  return static_cast<int32_t>(static_cast<uint32_t>(before) - 1u);
}

class CThreadActions : public CWatchdogActions {
 public:
  explicit CThreadActions(CHostService* host) : host_(host) {}
  void Sleep(int milliseconds) override { platform::SleepMs(milliseconds); }
  void WillTickIn(int milliseconds) override {
    NextTickNs.store(platform::MonotonicNs() + milliseconds * 1000000LL);
  }
  void SendTelegram1() override { SendInitTelegram1(); }
  void SendTelegram2() override { SendInitTelegram2(); }
  void RaiseAlarm() override {
    char command[64];
    std::snprintf(command, sizeof command, "%s %d", kAlarmCommand, Settings.StartAlarm);
    // One kjarun.cmd serves every module of the folder: the environment
    // says whose watchdog it is.
    handoff::Start(command, command, "watchdog alarm", host_,
                   {ModuleBaseName, "watchdog", std::to_string(Settings.StartAlarm)});
    char line[96];
    std::snprintf(line, sizeof line, "No WatchDog received -> Start alarm %d", Settings.StartAlarm);
    host_->ShowStatus(line);
    std::tm now{};
    platform::LocalTime(std::time(nullptr), &now);
    std::snprintf(line, sizeof line, "\n%02d.%02d %02d:%02d Error no watchdog received\n",
                  now.tm_mday, now.tm_mon + 1, now.tm_hour, now.tm_min);
    AppendLogLine(line);
  }

 private:
  CHostService* host_;
};
}  // namespace

int32_t WatchdogTicks(int32_t timeout) {
  // Timeout counts two minutes of one-second ticks.
  constexpr int32_t kTicksPerTimeout = 120;
  return frame::SaturatedProduct(timeout, kTicksPerTimeout);
}

void LoadWatchdogCounter() {
  WatchdogCounter.store(Settings.WatchDogActive != 0 ? WatchdogTicks(Settings.Timeout) : 0);
}

void SayAlarmProblem(CHostService* host) {
  handoff::SayProblem(kAlarmCommand, "a silent panel raises no alarm", host);
}

bool IsResendPoint(int32_t counter) {
  return counter == 10 || counter == 5 || (counter < 0 && counter % 5 == 0);
}

CWatchdogCourse::CWatchdogCourse(CWatchdogActions* actions, int32_t holdOffTicks)
    : actions_(actions), holdOffTicks_(holdOffTicks) {}

void CWatchdogCourse::Start() {
  SecondsSinceEnq.store(0);
  holdOff_ = 0;
}

void CWatchdogCourse::Tick() {
  actions_->WillTickIn(kTickMs);
  actions_->Sleep(kTickMs);
  int32_t c = DecrementCounter();
  SecondsSinceEnq.fetch_add(1);

  // Resends happen whatever the hold-off: it holds back only the alarm.
  if (IsResendPoint(c)) {
    actions_->SendTelegram1();
    actions_->WillTickIn(kResendPauseMs + kTickMs);
    actions_->Sleep(kResendPauseMs);
    c = WatchdogCounter.load();
    if (c > kRevivedAbove) {
      actions_->SendTelegram2();
      c = WatchdogCounter.load();
    }
  }
  if (holdOff_ > 0) {
    --holdOff_;
    return;
  }
  if (c < 0) {
    actions_->RaiseAlarm();
    holdOff_ = holdOffTicks_;
  }
}

}  // namespace panellink

void WatchdogThread(void* hostArgument) {
  panellink::CThreadActions actions(static_cast<CHostService*>(hostArgument));
  panellink::CWatchdogCourse course(&actions,
                                    frame::SaturatedProduct(Settings.SleepAfterAlarm, 60));
  course.Start();
  for (;;) course.Tick();
}
