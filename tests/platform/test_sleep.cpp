// SPDX-License-Identifier: Apache-2.0
// The platform's monotonic clock and its absolute sleep: never back, never
// early, not cut short by a signal. Only lower bounds: the machine may be as
// slow as it likes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/platform.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(Sleep, TheMonotonicClockNeverGoesBack) {
  int64_t last = platform::MonotonicNs();
  for (int i = 0; i < 100000; ++i) {
    const int64_t now = platform::MonotonicNs();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(Sleep, SleepUntilNeverWakesBeforeItsDeadline) {
  struct {
    const char* legend;
    int64_t offsetNs;  // from now
    bool leastSlack;
  } cases[] = {
      {"20 ms ahead, as the pause before an ACK", 20000000, false},
      {"20 ms ahead with the least timer slack", 20000000, true},
      {"a fraction of a millisecond ahead", 300000, true},
      {"a deadline already past returns", -5000000, true},
      {"a deadline of now returns", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    std::thread sleeper([&] {
      if (c.leastSlack) platform::SetLeastTimerSlack();
      for (int i = 0; i < 5; ++i) {
        const int64_t steadyStart = SteadyNs();
        const int64_t deadline = platform::MonotonicNs() + c.offsetNs;
        platform::SleepUntil(deadline);
        EXPECT_GE(platform::MonotonicNs(), deadline);
        // Against a clock of its own as well, with 1 us for the rounding
        // between the two.
        if (c.offsetNs > 0) {
          EXPECT_GE(SteadyNs() - steadyStart, c.offsetNs - 1000);
        }
      }
    });
    sleeper.join();
  }
}

#ifndef _WIN32

void NoOp(int) {}

TEST(Sleep, SignalsDoNotCutTheSleepShort) {
  // A handler without SA_RESTART makes the sleep return EINTR at each
  // signal; the sleep goes back to the same deadline.
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = NoOp;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  int64_t deadline = 0, woke = 0;
  std::atomic<bool> sleeping{false};
  std::thread sleeper([&] {
    deadline = platform::MonotonicNs() + 200000000;  // 200 ms
    sleeping = true;
    platform::SleepUntil(deadline);
    woke = platform::MonotonicNs();
    done = true;
  });
  const pthread_t target = sleeper.native_handle();
  while (!sleeping) std::this_thread::yield();
  while (!done) {
    pthread_kill(target, SIGUSR1);
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sleeper.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_GT(sent, 1);
  EXPECT_GE(woke, deadline);
}

#endif

}  // namespace
