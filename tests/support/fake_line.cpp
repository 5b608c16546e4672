// SPDX-License-Identifier: Apache-2.0
// The serial line and clock in memory.
#include "tests/support/fake_line.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "link/link.h"

namespace testsupport {

// An early mark holds until the next "--", so "^ 02 -- 03" gives an early 02, a pause, and a 03
// that only a waiting read finds.
std::vector<CLineItem> Arrivals(const std::string& text, bool* wellFormed) {
  if (wellFormed != nullptr) *wellFormed = true;
  std::vector<CLineItem> items;
  std::istringstream words(text);
  std::string w;
  bool early = false;
  while (words >> w) {
    if (w == "--") {
      items.push_back({true, 0});
      early = false;
      continue;
    }
    if (w == "^") {
      early = true;
      continue;
    }
    char* end = nullptr;
    unsigned long value = std::strtoul(w.c_str(), &end, 16);
    // The length test turns away "2" and "002"; the range test catches "-1", which strtoul wraps
    // to a huge value.
    if (w.size() != 2 || end == nullptr || *end != '\0' || value > 0xFF) {
      if (wellFormed != nullptr) *wellFormed = false;
      continue;
    }
    items.push_back({false, static_cast<uint8_t>(value), early});
  }
  return items;
}

std::string Hex(const unsigned char* bytes, size_t count) {
  std::string text;
  // Room for the blank, two digits and the terminating zero.
  char hex[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += hex;
  }
  return text;
}

void CFakeClock::SleepUntil(int64_t deadlineNs) {
  // A deadline already passed leaves the clock alone, so time never runs backwards here.
  if (deadlineNs > nowNs_) Advance(deadlineNs - nowNs_);
}

void CFakeClock::SleepMs(int milliseconds) {
  if (milliseconds > 0) Advance(milliseconds * 1000000LL);
}

void CFakeClock::Advance(int64_t ns) {
  nowNs_ += ns;
  // One long step can cover several ticks: with the first at 1000 and a period of 1000, moving
  // from 0 to 3500 counts three and publishes 4000. A period of 0 means no watchdog, and would
  // otherwise loop for ever.
  while (tickPeriodNs_ > 0 && nowNs_ >= nextTickNs_) {
    nextTickNs_ += tickPeriodNs_;
    panellink::NextTickNs.store(nextTickNs_);
    SecondsSinceEnq.fetch_add(1);
  }
}

void CFakeClock::TickEvery(int64_t firstNs, int64_t periodNs) {
  nextTickNs_ = firstNs;
  tickPeriodNs_ = periodNs;
  panellink::NextTickNs.store(firstNs);
}

// The clock is not reset, so a new run's write times carry on from the last one's.
void CFakeLine::SetArrivals(std::vector<CLineItem> items) {
  items_ = std::move(items);
  next_ = 0;
  reads_ = 0;
  writes_.clear();
  waits_.clear();
}

bool CFakeLine::ReadByte(unsigned char* byte) { return Take(byte, readTimeOutNs_); }

bool CFakeLine::WaitByte(unsigned char* byte, int timeoutMs) {
  if (timeoutMs == 0) {
    // Returning before Take keeps a fruitless look out of reads_ and waits_, and leaves a pause
    // unconsumed.
    if (next_ >= items_.size() || items_[next_].pause || !items_[next_].early) return false;
    return Take(byte, 0);
  }
  waits_.push_back(timeoutMs);
  return Take(byte, timeoutMs * 1000000LL);
}

bool CFakeLine::Take(unsigned char* byte, int64_t timeOutNs) {
  // Counted before the outcome is known, so a write that answers a byte carries a count including
  // that byte's read.
  ++reads_;
  if (next_ < items_.size() && !items_[next_].pause) {
    // A real port stores exactly the byte that came, nothing more.
    *byte = items_[next_++].byte;
    return true;
  }
  // One read uses up one pause, whatever its time-out; past the end next_ stays put.
  if (next_ < items_.size()) ++next_;
  if (clock_ != nullptr) clock_->Advance(timeOutNs);
  return false;
}

void CFakeLine::WriteByte(unsigned char byte) {
  writes_.push_back({reads_, byte, clock_ != nullptr ? clock_->MonotonicNs() : 0});
}

std::string CFakeLine::WritesText(size_t from) const {
  std::string text;
  char one[32];
  for (size_t i = from; i < writes_.size(); ++i) {
    std::snprintf(one, sizeof one, "%s%02X@%zu", text.empty() ? "" : " ", writes_[i].byte,
                  writes_[i].reads);
    text += one;
  }
  return text;
}

}  // namespace testsupport
