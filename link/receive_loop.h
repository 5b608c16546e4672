// SPDX-License-Identifier: Apache-2.0
// The receive loop apart from its thread: the port it reads and writes, its
// clock and what it hands on come in through small interfaces, so that a
// test or a fuzz target feeds it bytes from memory and its pauses cost no
// time (as the watchdog's course takes its actions, link/watchdog.h).
#pragma once

#include <cstdint>

#include "frame/settings.h"

namespace panellink {

// The serial line as the loop sees it. Production: the host's CCommPort.
class CLinePort {
 public:
  virtual ~CLinePort() = default;
  // One byte into *byte: true when it came within the port's read time-out.
  virtual bool ReadByte(unsigned char* byte) = 0;
  // One byte into *byte, waiting at most `timeoutMs` for it: the first byte
  // of a pass between frames. The read time-out of ReadByte stays as it was.
  // With 0 it never waits: only a byte that has come already.
  virtual bool WaitByte(unsigned char* byte, int timeoutMs) = 0;
  // One byte out, in a Write of its own. Callers hold the port lock
  // (SendBytes, link.h).
  virtual void WriteByte(unsigned char byte) = 0;
};

// The loop's time. Production: the platform's monotonic clock and sleeps.
class CLinkClock {
 public:
  virtual ~CLinkClock() = default;
  virtual int64_t MonotonicNs() = 0;
  // Until MonotonicNs() has reached `deadlineNs`; at once when it has.
  virtual void SleepUntil(int64_t deadlineNs) = 0;
  virtual void SleepMs(int milliseconds) = 0;
};

// Where frames and log lines go. Production: HandleTelegram and the day log.
class CFrameSink {
 public:
  virtual ~CFrameSink() = default;
  // The whole frame buffer (frame::kFrameSize bytes, from the STX on; the
  // bytes after the frame are 0). True when the frame is to be acknowledged:
  // false when it held an event that could not be stored, which the panel
  // must send again.
  virtual bool HandFrame(const unsigned char* frame) = 0;
  // The day log: renewal of its name, and one line of `size` bytes.
  virtual void RenewLog(int* keptDay) = 0;
  virtual void WriteLog(const char* line, unsigned size) = 0;
  // One status line in the host.
  virtual void ShowStatus(const char* text) = 0;
};

// Pauses of the link, in milliseconds.
constexpr int kPauseAfterEmptyRead = 1;  // after a short read that found nothing
// The longest wait for the first byte of a pass on a silent line. The day
// log's name is renewed after the wait, and the host's stuck-loop watch
// counts a waiting read as alive until its deadline; so a loop held within
// a wait (a frozen thread) is noticed only once the wait is over: 10 s
// bound that delay where no poll falls due sooner (no watchdog runs, or a
// long EnqIntervalSec), at a tenth of a wake-up a second.
constexpr int kLongestIdleWaitMs = 10 * 1000;
// A wait that ends at the watchdog's tick ends this much after it, so that
// the tick has counted SecondsSinceEnq when the pass looks at it.
constexpr int64_t kTickSlackNs = 1000000;
constexpr int kPauseAfterEnq = 20;     // after a poll ENQ, and before answering DLE '?'
constexpr int kPauseBetweenInit = 20;  // between the two start-up telegrams
// The least time from the end of a frame (the read that found no further
// byte has returned) to its ACK, in nanoseconds.
constexpr int64_t kLeastFrameToAckNs = 20 * 1000000LL;

// Room for the bytes that were waiting when a stored frame's ACK went out:
// several resends of the longest frame (STX, DATL 255 and its bytes).
constexpr int kAheadBytes = 8 * frame::kFrameSize;
constexpr int kLongestFrame = 2 + 255;

// The receive loop over its parts, which it does not own. Reads Settings,
// SecondsSinceEnq; reloads WatchdogCounter; counts ResendsTaken and
// FramesNotStored. One thread only.
//
// A resend is not a new event: a panel sends its next frame only once it has
// the ACK of the one before, so what was already waiting on the line when
// the ACK of a stored frame was written was sent before that ACK reached the
// panel, and is that frame sent again. A frame whose STX was among those
// bytes and that is byte for byte the stored one is taken as its resend: it
// is counted and logged, handed to nobody and not acknowledged (the stored
// frame's ACK, on its way then, answers it; a second ACK would answer the
// panel's next frame before it is stored). Anything that began after the
// ACK is a frame as ever. A stored frame identical to the one stored before
// it may itself be a resend that crossed that ACK, and its ACK then one the
// panel takes for its next frame: the rule rests until the line has been
// silent for a first read.
class CReceiveLoop {
 public:
  CReceiveLoop(CLinePort* port, CLinkClock* clock, CFrameSink* sink);
  // The greeting: the two start-up telegrams 20 ms apart when SendInit is 1,
  // else one ENQ.
  void Start();
  // One pass: the poll ENQ when SecondsSinceEnq has reached EnqIntervalSec
  // (no byte is taken in for 20 ms after it), then one first byte, the log
  // name's renewal, and what the byte starts (an ENQ, a DLE and the byte
  // after it, a frame). The first byte is the one the last frame's read
  // took past the frame's end, when it took one; else it is waited for in
  // one long read (IdleWaitMs) that ends when the next poll ENQ falls due;
  // where a poll is due at once, in a short read (the port's time-out) and a
  // 1 ms pause after it when it found nothing.
  void Pass();
  // How long the first read of a pass may wait: until the watchdog's tick
  // that makes the poll ENQ due (NextTickNs and a tick a second after it),
  // or kLongestIdleWaitMs when no watchdog runs; 0 when a poll is due at
  // every pass or the tick is late (the short read then). Counts the
  // watchdog's quiet ticks that are due first.
  int IdleWaitMs();
  // True while bytes taken from the line (the byte after the last frame,
  // what waited at the last ACK) wait for the next pass.
  bool HoldsByte() const { return aheadAt_ < aheadEnd_; }

 private:
  bool ReadByte(unsigned char* at);
  void ReloadWatchdog();
  void EndPollPause();
  void PutBack(unsigned char byte);
  void TakeWaiting();
  bool FirstByte(unsigned char* at);
  void LogTrace(const char* line);
  void LogBuffer();
  void LogFrame(int count);
  void ReadFrame();
  bool SameAsStored(int count) const;
  bool IsResend(int count) const;
  void TakeResend();
  void Acknowledge(int count, int64_t ackNotBefore);

  CLinePort* port_;
  CLinkClock* clock_;
  CFrameSink* sink_;
  int keptDay_ = -1;
  // When the pause after the last poll ENQ ends (MonotonicNs); 0: none.
  int64_t pollPauseEndNs_ = 0;
  // Bytes taken from the line before the loop needed them, used before the
  // port's: ahead_[aheadAt_, aheadEnd_). Those before earlyEnd_ were there
  // when the ACK of stored_ was written.
  unsigned char ahead_[kAheadBytes];
  int aheadAt_ = 0;
  int aheadEnd_ = 0;
  int earlyEnd_ = 0;
  // The last ReadByte's byte came from ahead_.
  bool lastFromAhead_ = false;
  // This pass's first byte was one of those.
  bool firstEarly_ = false;
  // The last frame stored and acknowledged (STX, DATL, its bytes); size 0
  // when the last frame handed on was not stored.
  unsigned char stored_[kLongestFrame];
  int storedSize_ = 0;
  // Resends of stored_ taken so far; the first one is said.
  int resendsOfStored_ = 0;
  // A stored frame may have been a resend that crossed an ACK: no resend is
  // taken until a first read finds nothing.
  bool doubt_ = false;
  unsigned char buffer_[frame::kFrameSize];
};

}  // namespace panellink
