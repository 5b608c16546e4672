// SPDX-License-Identifier: Apache-2.0
// The receive loop: answering the panel's control bytes, reading frames whole
// and acknowledging them.
#include "link/receive_loop.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/settings.h"
#include "link/link.h"
#include "link/watchdog.h"

namespace panellink {

std::atomic<uint64_t> ResendsTaken{0};
std::atomic<uint64_t> FramesNotStored{0};

void CReceiveLoop::ReloadWatchdog() {
  if (Settings.WatchDogActive == 0) return;
  // The quiet ticks that came before this sign of life count first.
  CountDueTicks(clock_->MonotonicNs());
  WatchdogCounter.store(WatchdogTicks(Settings.Timeout));
}

CReceiveLoop::CReceiveLoop(CLinePort* port, CLinkClock* clock, CFrameSink* sink)
    : port_(port), clock_(clock), sink_(sink) {
  std::memset(buffer_, 0, sizeof buffer_);
}

bool CReceiveLoop::ReadByte(unsigned char* at) {
  lastFromAhead_ = aheadAt_ < aheadEnd_;
  if (lastFromAhead_) {
    *at = ahead_[aheadAt_++];
    return true;
  }
  return port_->ReadByte(at);
}

// The byte that the last ReadByte gave, for the next pass.
void CReceiveLoop::PutBack(unsigned char byte) {
  if (lastFromAhead_) {
    --aheadAt_;  // its place still holds it, and says whether it was early
    return;
  }
  // From the port: nothing was ahead, and this byte came after any ACK.
  ahead_[0] = byte;
  aheadAt_ = 0;
  aheadEnd_ = 1;
  earlyEnd_ = 0;
}

// Right before an ACK: what has come already, taken without waiting, behind
// what is ahead; all of it was sent before the ACK could reach the panel.
void CReceiveLoop::TakeWaiting() {
  const int held = aheadEnd_ - aheadAt_;
  if (aheadAt_ > 0) std::memmove(ahead_, ahead_ + aheadAt_, static_cast<size_t>(held));
  aheadAt_ = 0;
  aheadEnd_ = held;
  // What does not fit stays on the line and counts as after the ACK.
  while (aheadEnd_ < kAheadBytes && port_->WaitByte(&ahead_[aheadEnd_], 0)) ++aheadEnd_;
  earlyEnd_ = aheadEnd_;
}

void CReceiveLoop::LogTrace(const char* line) {
  if (Settings.WriteDebugToLog != 0)
    sink_->WriteLog(line, static_cast<unsigned>(std::strlen(line)));
}

// The receive buffer as "%s\n": the bytes up to its first zero, a line end.
void CReceiveLoop::LogBuffer() {
  char line[frame::kFrameSize + 2];
  int n = std::snprintf(line, sizeof line, "%s\n", reinterpret_cast<const char*>(buffer_));
  if (n > 0) sink_->WriteLog(line, static_cast<unsigned>(n));
}

void CReceiveLoop::Start() {
  if (Settings.SendInit == 1) {
    SendTelegram1(port_);
    clock_->SleepMs(kPauseBetweenInit);
    SendTelegram2(port_);
  } else {
    SendControl(port_, kEnq);
  }
}

// The frame's bytes as "%02X " each and a line end, written out: a frame's
// dump is the day log's commonest line.
void CReceiveLoop::LogFrame(int count) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char line[3 * 258 + 2];
  char* p = line;
  for (int i = 0; i < count; ++i) {
    *p++ = kHex[buffer_[i] >> 4];
    *p++ = kHex[buffer_[i] & 0x0F];
    *p++ = ' ';
  }
  *p++ = '\n';
  sink_->WriteLog(line, static_cast<unsigned>(p - line));
}

void CReceiveLoop::ReadFrame() {
  unsigned char* buffer = buffer_;
  if (!ReadByte(&buffer[1])) return;  // no length byte: dropped without a trace
  const int datl = buffer[1];
  char line[64];
  std::snprintf(line, sizeof line, "DATL: %d\n", datl);
  LogTrace(line);

  // The body: one byte into [2], then while fewer than DATL further bytes
  // came, one more each; so at most DATL + 1 bytes follow DATL. The panel's
  // timing is this read's (the ACK's pause starts when it ends), yet the
  // frame is STX, DATL and DATL bytes: a last byte that came belongs to what
  // follows (the next frame's STX, an ENQ, a DLE) and starts the next pass.
  int stored = 2;
  if (ReadByte(&buffer[2])) {
    ++stored;
    for (int further = 0; further < datl; ++further) {
      if (!ReadByte(&buffer[3 + further])) break;
      ++stored;
    }
  }
  if (stored == datl + 3) {
    PutBack(buffer[datl + 2]);
    buffer[datl + 2] = 0;
  }
  // The frame is handled within the pause before its ACK rather than after
  // it, so that the handling (durable event files, a batch start) costs the
  // panel nothing as long as it takes less: a late ACK makes a panel send
  // the frame again.
  const int64_t ackNotBefore = clock_->MonotonicNs() + kLeastFrameToAckNs;
  const int count = stored < datl + 2 ? stored : datl + 2;
  std::snprintf(line, sizeof line, "Read chars %d\n", count);
  LogTrace(line);
  if (Settings.WriteToLog != 0) LogFrame(count);

  if (IsResend(count)) {
    TakeResend();
    return;
  }
  if (!sink_->HandFrame(buffer)) {
    // No ACK: the panel keeps the event and sends the frame again, and
    // that frame is stored then. The day log is no store of events, so it
    // never decides this.
    FramesNotStored.fetch_add(1);
    storedSize_ = 0;
    LogTrace("No ACK: the event is not stored\n");
    return;
  }
  Acknowledge(count, ackNotBefore);
}

bool CReceiveLoop::SameAsStored(int count) const {
  return storedSize_ == count && std::memcmp(buffer_, stored_, static_cast<size_t>(count)) == 0;
}

bool CReceiveLoop::IsResend(int count) const {
  return firstEarly_ && !doubt_ && SameAsStored(count);
}

void CReceiveLoop::TakeResend() {
  const uint64_t taken = ResendsTaken.fetch_add(1) + 1;
  if (Settings.WriteToLog != 0) {
    static constexpr char kLine[] =
        "Resend: the frame just stored, sent again before its ACK came; not a new event\n";
    sink_->WriteLog(kLine, sizeof kLine - 1);
  }
  // Said once for each stored frame, however often the panel sent it again.
  if (++resendsOfStored_ > 1) return;
  char text[192];
  std::snprintf(text, sizeof text,
                "the panel sent the event just stored again, before its late ACK came: not "
                "stored again (%llu such resends so far)",
                static_cast<unsigned long long>(taken));
  sink_->ShowStatus(text);
}

void CReceiveLoop::Acknowledge(int count, int64_t ackNotBefore) {
  // The same bytes stored twice: the second may have been a resend that
  // crossed the first one's ACK, so that the panel takes this ACK for its
  // next frame, which may then be waiting at this ACK already.
  if (SameAsStored(count)) doubt_ = true;
  std::memcpy(stored_, buffer_, static_cast<size_t>(count));
  storedSize_ = count;
  resendsOfStored_ = 0;
  clock_->SleepUntil(ackNotBefore);
  TakeWaiting();
  SendControl(port_, kAck);
  LogTrace("Sending ACK\n");
}

int CReceiveLoop::IdleWaitMs() {
  if (Settings.EnqIntervalSec <= 0) return 0;
  const int64_t now = clock_->MonotonicNs();
  CountDueTicks(now);
  const int64_t tick = NextTickNs.load();
  if (tick == 0) return kLongestIdleWaitMs;  // no watchdog: no poll falls due
  // The ticks still to come before the poll is due, one a second from the
  // next one on.
  const int64_t ticks = std::max<int64_t>(1, Settings.EnqIntervalSec - SecondsSinceEnq.load());
  const int64_t left = tick + (ticks - 1) * kTickNs + kTickSlackNs - now;
  if (left <= 0) return 0;
  const int64_t ms = (left + 999999) / 1000000;
  return ms < kLongestIdleWaitMs ? static_cast<int>(ms) : kLongestIdleWaitMs;
}

// The pause after a poll ENQ ends before any byte is taken in: a byte that
// came during it is read at its end, as after a sleep.
void CReceiveLoop::EndPollPause() {
  if (pollPauseEndNs_ == 0) return;
  clock_->SleepUntil(pollPauseEndNs_);
  pollPauseEndNs_ = 0;
}

bool CReceiveLoop::FirstByte(unsigned char* at) {
  firstEarly_ = aheadAt_ < earlyEnd_;
  if (aheadAt_ < aheadEnd_) {
    EndPollPause();
    return ReadByte(at);
  }
  // A silent line costs one wake-up per poll ENQ (and one per byte), not
  // one per read time-out: a 10 ms read and a 1 ms pause serve no byte
  // between frames. Inside a frame the short read stays: it ends the frame
  // and sets the ACK's floor. The long read starts within the poll's pause,
  // so that the pause costs no wake-up of its own on a silent line.
  const int wait = IdleWaitMs();
  bool got;
  if (wait > 0) {
    got = port_->WaitByte(at, wait);
    if (got) EndPollPause();
    pollPauseEndNs_ = 0;
  } else {
    EndPollPause();
    got = ReadByte(at);
  }
  if (!got) {
    // A first read that found nothing: no ACK of ours is on its way.
    doubt_ = false;
    if (wait <= 0) clock_->SleepMs(kPauseAfterEmptyRead);
  }
  return got;
}

void CReceiveLoop::Pass() {
  std::memset(buffer_, 0, sizeof buffer_);
  CountDueTicks(clock_->MonotonicNs());
  if (SecondsSinceEnq.load() >= Settings.EnqIntervalSec) {
    SendControl(port_, kEnq);
    SecondsSinceEnq.store(0);
    pollPauseEndNs_ = clock_->MonotonicNs() + kPauseAfterEnq * 1000000LL;
  }
  const bool got = FirstByte(&buffer_[0]);
  // After the first read, which may have waited past midnight: the day's
  // name is right for what this pass writes.
  if (Settings.WriteToLog != 0) sink_->RenewLog(&keptDay_);
  if (!got) return;
  switch (buffer_[0]) {
    case kEnq:
      ReloadWatchdog();
      if (Settings.WriteToLog != 0) LogBuffer();
      LogTrace("ENQ Received\n");
      break;
    case kDle:
      if (ReadByte(&buffer_[0]) && buffer_[0] == kDleRequest) {
        clock_->SleepMs(kPauseAfterEnq);
        SendControl(port_, kEnq);
        ReloadWatchdog();
        if (Settings.WriteToLog != 0) LogBuffer();
      }
      LogTrace("DLE Received\n");
      break;
    case kStx:
      ReadFrame();
      break;
    default:
      if (Settings.WriteDebugToLog != 0) {
        char line[32];
        int n = std::snprintf(line, sizeof line, "No STX: %c\n", buffer_[0]);
        if (n > 0) sink_->WriteLog(line, static_cast<unsigned>(n));
      }
      break;
  }
}

}  // namespace panellink
