// SPDX-License-Identifier: Apache-2.0
// The receive loop: answering the panel's control bytes, reading frames whole
// and acknowledging them.
#include "link/receive_loop.h"

#include <cstdio>
#include <cstring>

#include "frame/settings.h"
#include "link/link.h"

namespace panellink {
namespace {

void ReloadWatchdog() {
  if (Settings.WatchDogActive != 0) WatchdogCounter.store(WatchdogTicks(Settings.Timeout));
}

}  // namespace

CReceiveLoop::CReceiveLoop(CLinePort* port, CLinkClock* clock, CFrameSink* sink)
    : port_(port), clock_(clock), sink_(sink) {
  std::memset(buffer_, 0, sizeof buffer_);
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

void CReceiveLoop::ReadFrame() {
  unsigned char* buffer = buffer_;
  if (!ReadByte(&buffer[1])) return;  // no length byte: dropped without a trace
  const int datl = buffer[1];
  char line[3 * 258 + 2];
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
    next_ = buffer[datl + 2];
    hasNext_ = true;
    buffer[datl + 2] = 0;
  }
  // The frame is handled within the pause before its ACK rather than after
  // it, so that the handling (durable event files, a batch start) costs the
  // panel nothing as long as it takes less: a late ACK makes a panel send
  // the frame again, a duplicate event.
  const int64_t ackNotBefore = clock_->MonotonicNs() + kLeastFrameToAckNs;
  const int count = stored < datl + 2 ? stored : datl + 2;
  std::snprintf(line, sizeof line, "Read chars %d\n", count);
  LogTrace(line);

  if (Settings.WriteToLog != 0) {
    // "%02X " per byte, written out: a frame's dump is the day log's
    // commonest line.
    static constexpr char kHex[] = "0123456789ABCDEF";
    char* p = line;
    for (int i = 0; i < count; ++i) {
      *p++ = kHex[buffer[i] >> 4];
      *p++ = kHex[buffer[i] & 0x0F];
      *p++ = ' ';
    }
    *p++ = '\n';
    sink_->WriteLog(line, static_cast<unsigned>(p - line));
  }
  if (!sink_->HandFrame(buffer)) {
    // No ACK: the panel keeps the event and sends the frame again. The day
    // log is no store of events, so it never decides this.
    LogTrace("No ACK: the event is not stored\n");
    return;
  }
  clock_->SleepUntil(ackNotBefore);
  SendControl(port_, kAck);
  LogTrace("Sending ACK\n");
}

int CReceiveLoop::IdleWaitMs() {
  if (Settings.EnqIntervalSec <= 0) return 0;
  if (SecondsSinceEnq.load() + 1 < Settings.EnqIntervalSec) return kLongestIdleWaitMs;
  const int64_t tick = NextTickNs.load();
  if (tick == 0) return kLongestIdleWaitMs;  // no watchdog: no poll falls due
  const int64_t left = tick + kTickSlackNs - clock_->MonotonicNs();
  if (left <= 0) return 0;
  const int64_t ms = (left + 999999) / 1000000;
  return ms < kLongestIdleWaitMs ? static_cast<int>(ms) : kLongestIdleWaitMs;
}

bool CReceiveLoop::FirstByte(unsigned char* at) {
  if (hasNext_) {
    *at = next_;
    hasNext_ = false;
    return true;
  }
  // A silent line costs one wake-up a second (and one per byte), not one
  // per read time-out: a 10 ms read and a 1 ms pause serve no
  // byte between frames. Inside a frame the short read stays: it ends the
  // frame and sets the ACK's floor.
  const int wait = IdleWaitMs();
  if (wait > 0) return port_->WaitByte(at, wait);
  if (ReadByte(at)) return true;
  clock_->SleepMs(kPauseAfterEmptyRead);
  return false;
}

void CReceiveLoop::Pass() {
  std::memset(buffer_, 0, sizeof buffer_);
  if (SecondsSinceEnq.load() >= Settings.EnqIntervalSec) {
    SendControl(port_, kEnq);
    clock_->SleepMs(kPauseAfterEnq);
    SecondsSinceEnq.store(0);
  }
  if (Settings.WriteToLog != 0) sink_->RenewLog(&keptDay_);

  if (!FirstByte(&buffer_[0])) return;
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
