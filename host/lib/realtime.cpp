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

namespace {
int BitsPerCharacter(const CSerialMode& mode, bool pty) {
  // Start bit, data bits, parity bit, stop bits; a pseudo-terminal carries
  // 8 data bits without parity whatever it is told.
  if (pty) return 1 + 8 + mode.stopBits;
  return 1 + mode.dataBits + (mode.parity == 'N' ? 0 : 1) + mode.stopBits;
}
}  // namespace

void CFloodGuard::SetLine(const CSerialMode& mode, bool pty) {
  const long baud = pty ? std::max(mode.baud, kPtyBaud) : mode.baud;
  std::lock_guard<std::mutex> guard(lock_);
  // Twice the line's rate: a panel that sends at the line's full speed, its
  // clock a little fast, is never held back.
  bytesPerNs_ = 2.0 * static_cast<double>(baud) / BitsPerCharacter(mode, pty) / 1e9;
}

int64_t CFloodGuard::NowNs() {
  return clock_ != nullptr ? clock_->NowNs() : platform::MonotonicNs();
}

void CFloodGuard::Refill(int64_t nowNs) {
  if (lastNs_ != 0 && nowNs > lastNs_)
    budget_ = std::min<double>(kBurstBytes, budget_ + (nowNs - lastNs_) * bytesPerNs_);
  // 0 stands for "not read yet": a clock that starts there counts from 1.
  lastNs_ = std::max<int64_t>(nowNs, 1);
}

int CFloodGuard::Admit(int wanted) {
  for (;;) {
    double missing;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (bytesPerNs_ <= 0) return wanted;
      Refill(NowNs());
      if (budget_ >= 1) return std::max(1, std::min(wanted, static_cast<int>(budget_)));
      missing = 1 - budget_;
      ++holds_;
    }
    const int64_t waitNs =
        std::max<int64_t>(kLeastPauseMs * 1000000LL, static_cast<int64_t>(missing / bytesPerNs_));
    if (clock_ != nullptr)
      clock_->SleepNs(waitNs);
    else
      std::this_thread::sleep_for(std::chrono::nanoseconds(waitNs));
  }
}

void CFloodGuard::Spend(int n) {
  std::lock_guard<std::mutex> guard(lock_);
  budget_ -= n;
}

uint64_t CFloodGuard::Holds() {
  std::lock_guard<std::mutex> guard(lock_);
  return holds_;
}

double CFloodGuard::BytesPerSecond() {
  std::lock_guard<std::mutex> guard(lock_);
  return bytesPerNs_ * 1e9;
}

}  // namespace realtime
}  // namespace zodivev
