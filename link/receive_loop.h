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
};

// Pauses of the link, in milliseconds.
constexpr int kPauseAfterEmptyRead = 1;  // after a short read that found nothing
// The longest wait for the first byte of a pass on a silent line: the day
// log's name is renewed and the stuck-loop watch sees a read return at least
// this often.
constexpr int kLongestIdleWaitMs = 1000;
// A wait that ends at the watchdog's tick ends this much after it, so that
// the tick has counted SecondsSinceEnq when the pass looks at it.
constexpr int64_t kTickSlackNs = 1000000;
constexpr int kPauseAfterEnq = 20;     // after a poll ENQ, and before answering DLE '?'
constexpr int kPauseBetweenInit = 20;  // between the two start-up telegrams
// The least time from the end of a frame (the read that found no further
// byte has returned) to its ACK, in nanoseconds.
constexpr int64_t kLeastFrameToAckNs = 20 * 1000000LL;

// The receive loop over its parts, which it does not own. Reads Settings,
// SecondsSinceEnq; reloads WatchdogCounter. One thread only.
class CReceiveLoop {
 public:
  CReceiveLoop(CLinePort* port, CLinkClock* clock, CFrameSink* sink);
  // The greeting: the two start-up telegrams 20 ms apart when SendInit is 1,
  // else one ENQ.
  void Start();
  // One pass: the poll ENQ when SecondsSinceEnq has reached EnqIntervalSec,
  // the log name's renewal, then one first byte and what it starts (an ENQ,
  // a DLE and the byte after it, a frame). The first byte is the one the
  // last frame's read took past the frame's end, when it took one; else it
  // is waited for in one long read (IdleWaitMs) that ends when the next poll
  // ENQ falls due; where a poll is due at once, in a short read (the port's
  // time-out) and a 1 ms pause after it when it found nothing.
  void Pass();
  // How long the first read of a pass may wait: until the watchdog's next
  // tick (NextTickNs) when that tick makes the poll ENQ due, else
  // kLongestIdleWaitMs; 0 when a poll is due at every pass or the tick is
  // late (the short read then).
  int IdleWaitMs();
  // True while the byte after the last frame waits for the next pass.
  bool HoldsByte() const { return hasNext_; }

 private:
  bool ReadByte(unsigned char* at) { return port_->ReadByte(at); }
  bool FirstByte(unsigned char* at);
  void LogTrace(const char* line);
  void LogBuffer();
  void ReadFrame();

  CLinePort* port_;
  CLinkClock* clock_;
  CFrameSink* sink_;
  int keptDay_ = -1;
  // The byte after the last frame, read within the frame's read: the next
  // pass's first byte.
  bool hasNext_ = false;
  unsigned char next_ = 0;
  unsigned char buffer_[frame::kFrameSize];
};

}  // namespace panellink
