// SPDX-License-Identifier: Apache-2.0
// The flood guard of a real-time reader: the line's rate as a budget of
// bytes, the same on every system.
#include "host/lib/realtime.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace zodivev {
namespace realtime {

void CFloodGuard::SetMode(const CSerialMode& mode) {
  // A character on the line: start bit, data bits, parity bit, stop bits.
  const int bits = 1 + mode.dataBits + (mode.parity == 'N' ? 0 : 1) + mode.stopBits;
  std::lock_guard<std::mutex> guard(lock_);
  // Twice the line's rate: a panel that sends at the line's full speed, its
  // clock a little fast, is never held back.
  bytesPerNs_ = 2.0 * static_cast<double>(mode.baud) / bits / 1e9;
}

void CFloodGuard::Refill(int64_t nowNs) {
  if (lastNs_ != 0 && nowNs > lastNs_)
    budget_ = std::min<double>(kBurstBytes, budget_ + (nowNs - lastNs_) * bytesPerNs_);
  lastNs_ = nowNs;
}

int CFloodGuard::Admit(int wanted) {
  for (;;) {
    double missing;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (bytesPerNs_ <= 0) return wanted;
      Refill(platform::MonotonicNs());
      if (budget_ >= 1) return std::max(1, std::min(wanted, static_cast<int>(budget_)));
      missing = 1 - budget_;
    }
    const int64_t waitNs =
        std::max<int64_t>(kLeastPauseMs * 1000000LL, static_cast<int64_t>(missing / bytesPerNs_));
    std::this_thread::sleep_for(std::chrono::nanoseconds(waitNs));
  }
}

void CFloodGuard::Spend(int n) {
  std::lock_guard<std::mutex> guard(lock_);
  budget_ -= n;
}

}  // namespace realtime
}  // namespace zodivev
