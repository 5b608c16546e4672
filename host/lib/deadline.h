// SPDX-License-Identifier: Apache-2.0
// Inside the host library: a deadline on the monotonic clock, for the loops
// that wait in steps (a read that a signal cut short, a write that took part
// of its bytes, a client that sends a line in pieces) and must neither wait
// past the time nor give up before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "host/lib/clock.h"

namespace zodivev {

class CDeadline {
 public:
  // `ms` from now; a negative `ms` has passed already.
  static CDeadline In(int64_t ms) { return CDeadline(NowMs() + ms); }

  bool Passed() const { return NowMs() >= endMs_; }
  // What is left, 0 once it passed: the time-out for the next wait.
  int64_t LeftMs() const {
    const int64_t left = endMs_ - NowMs();
    return left > 0 ? left : 0;
  }
  // Sleeps out what is left, so that a caller's loop that found nothing
  // to do never spins.
  void SleepOut() const {
    const int64_t left = LeftMs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
  }
  // `ms` from now again: progress was made.
  void Restart(int64_t ms) { endMs_ = NowMs() + ms; }

 private:
  explicit CDeadline(int64_t endMs) : endMs_(endMs) {}
  int64_t endMs_;
};

}  // namespace zodivev
