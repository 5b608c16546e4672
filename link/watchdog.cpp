// SPDX-License-Identifier: Apache-2.0
// The watchdog: resends to wake a silent panel, then the alarm through
// kjarun.cmd, repeated after each hold-off while the panel stays silent.
#include "link/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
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

// The quiet ticks still to be counted: `left` of them, the next at `nextNs`.
struct CTickPlan {
  std::mutex lock;
  int64_t nextNs = 0;
  int32_t left = 0;
};

CTickPlan& Plan() {
  static CTickPlan plan;
  return plan;
}

// Ticks follow one another on deadlines rather than after a pause each:
// tick n comes n seconds (and the resend pauses) after the start, however
// long the work of the ticks before took.
class CThreadActions : public CWatchdogActions {
 public:
  explicit CThreadActions(CHostService* host) : host_(host), lastNs_(platform::MonotonicNs()) {}
  void Sleep(int milliseconds) override {
    lastNs_ += milliseconds * 1000000LL;
    platform::SleepUntil(lastNs_);
    CountDueTicks(platform::MonotonicNs());
  }
  void WillTickIn(int milliseconds) override { SetNextTick(lastNs_ + milliseconds * 1000000LL); }
  void PlanQuiet(int32_t ticks) override {
    PlanQuietTicks(lastNs_ + kTickNs, ticks);
    lastNs_ += ticks * kTickNs;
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
  int64_t lastNs_;  // the last tick's deadline, or the last pause's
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

int32_t NextActingTick(int32_t counter, int32_t holdOff) {
  for (int32_t k = 1; k <= kLongestQuietTicks; ++k) {
    // The counter wraps as DecrementCounter's does.
    const auto c = static_cast<int32_t>(static_cast<uint32_t>(counter) - static_cast<uint32_t>(k));
    if (IsResendPoint(c) || (c < 0 && holdOff - (k - 1) <= 0)) return k;
  }
  return kLongestQuietTicks + 1;
}

void PlanQuietTicks(int64_t firstNs, int32_t count) {
  CTickPlan& plan = Plan();
  std::lock_guard<std::mutex> guard(plan.lock);
  plan.nextNs = firstNs;
  plan.left = count;
  if (count > 0) NextTickNs.store(firstNs);
}

void CountDueTicks(int64_t nowNs) {
  CTickPlan& plan = Plan();
  std::lock_guard<std::mutex> guard(plan.lock);
  if (plan.left <= 0) return;
  while (plan.left > 0 && nowNs >= plan.nextNs) {
    DecrementCounter();
    SecondsSinceEnq.fetch_add(1);
    plan.nextNs += kTickNs;
    --plan.left;
  }
  NextTickNs.store(plan.nextNs);
}

void SetNextTick(int64_t ns) {
  CTickPlan& plan = Plan();
  std::lock_guard<std::mutex> guard(plan.lock);
  if (plan.left <= 0) NextTickNs.store(ns);
}

int32_t PlannedTicksLeft() {
  CTickPlan& plan = Plan();
  std::lock_guard<std::mutex> guard(plan.lock);
  return plan.left;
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

void CWatchdogCourse::Step() {
  const int32_t quiet = NextActingTick(WatchdogCounter.load(), holdOff_) - 1;
  if (quiet > 0) {
    actions_->PlanQuiet(quiet);
    holdOff_ -= std::min(holdOff_, quiet);
  }
  Tick();
}

}  // namespace panellink

void WatchdogThread(void* hostArgument) {
  panellink::CThreadActions actions(static_cast<CHostService*>(hostArgument));
  panellink::CWatchdogCourse course(&actions,
                                    frame::SaturatedProduct(Settings.SleepAfterAlarm, 60));
  course.Start();
  for (;;) course.Step();
}
