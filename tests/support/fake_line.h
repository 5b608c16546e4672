// SPDX-License-Identifier: Apache-2.0
// The receive loop's serial line and clock in memory, for the tests of the
// framing and the receive-loop fuzz target: the bytes that arrive, with
// pauses, come out one read at a time, and what the loop writes is recorded
// with the number of reads done by then and the time. Time moves only when
// the loop sleeps, a read finds nothing (the port's read time-out) or a test
// moves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/receive_loop.h"

namespace testsupport {

// What one read finds: a byte, or nothing within the read time-out. An
// early byte has come already when the loop looks without waiting (a
// WaitByte of 0); any other, only when a read waits for it.
struct CLineItem {
  bool pause;
  uint8_t byte;
  bool early = false;
};

// "02 03 AA -- 05": hex bytes, "--" a read that finds nothing; "^" makes the
// bytes after it, up to the next "--", early. Anything else in the text is
// skipped, and *wellFormed (when given) set to false.
std::vector<CLineItem> Arrivals(const std::string& text, bool* wellFormed = nullptr);

// The bytes as "02 03 AA" (upper case, one blank between).
std::string Hex(const unsigned char* bytes, size_t count);

class CFakeClock : public panellink::CLinkClock {
 public:
  int64_t MonotonicNs() override { return nowNs_; }
  void SleepUntil(int64_t deadlineNs) override;
  void SleepMs(int milliseconds) override;
  void Advance(int64_t ns);
  void Reset() {
    nowNs_ = 0;
    tickPeriodNs_ = 0;
  }
  // A watchdog on this clock: from `firstNs` on, every `periodNs` the time
  // passes counts SecondsSinceEnq up and publishes the next tick in
  // panellink::NextTickNs, as the watchdog thread does.
  void TickEvery(int64_t firstNs, int64_t periodNs);

 private:
  int64_t nowNs_ = 0;
  int64_t nextTickNs_ = 0;
  int64_t tickPeriodNs_ = 0;
};

// One byte that the loop wrote.
struct CLineWrite {
  size_t reads;  // reads done when it was written
  uint8_t byte;
  int64_t atNs;  // the clock then (0 without a clock)
};

class CFakeLine : public panellink::CLinePort {
 public:
  // `clock` (may be null) moves by `readTimeOutMs` at each read that finds
  // nothing, as a real port's read waits out its time-out.
  explicit CFakeLine(CFakeClock* clock = nullptr, int readTimeOutMs = 10)
      : clock_(clock), readTimeOutNs_(readTimeOutMs * 1000000LL) {}
  // The next run's arrivals; forgets the reads and writes of the last one.
  void SetArrivals(std::vector<CLineItem> items);

  // The arrivals in order, then nothing for ever. A read that finds nothing
  // takes the read time-out; a WaitByte, its own time-out. A WaitByte of 0
  // takes an early byte, and else finds nothing, takes no time and leaves
  // the arrivals as they were; it counts as a read only when it takes one.
  bool ReadByte(unsigned char* byte) override;
  bool WaitByte(unsigned char* byte, int timeoutMs) override;
  // The time-outs of the WaitBytes that could wait, in order.
  const std::vector<int>& Waits() const { return waits_; }
  void WriteByte(unsigned char byte) override;

  // True while some arrival has not been read.
  bool ArrivalsLeft() const { return next_ < items_.size(); }
  size_t Reads() const { return reads_; }
  const std::vector<CLineWrite>& Writes() const { return writes_; }
  // The writes as "05@2 06@9": each byte in hex, @ the reads done by then.
  std::string WritesText(size_t from = 0) const;

 private:
  CFakeClock* clock_;
  int64_t readTimeOutNs_;
  std::vector<CLineItem> items_;
  size_t next_ = 0;
  size_t reads_ = 0;
  std::vector<CLineWrite> writes_;
  std::vector<int> waits_;

  bool Take(unsigned char* byte, int64_t timeOutNs);
};

}  // namespace testsupport
