// SPDX-License-Identifier: Apache-2.0
// panel-sim's panel: its rounds of steps, the ACK waits and resends, the
// ENQ, and the lines that show what went over the line.
#include "tools/panel-sim/panel.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace panelsim {

// In quiet mode only lines marked `always` go out, such as time-outs, failed writes and the stop.
// Summary writes to stdout itself, so it is not silenced.
void CPanel::Print(const std::string& text, bool always) {
  if (o_.quiet && !always) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  localtime_r(&tv.tv_sec, &local);
  std::printf("%02d:%02d:%02d.%03d %s\n", local.tm_hour, local.tm_min, local.tm_sec,
              static_cast<int>(tv.tv_usec / 1000), text.c_str());
  std::fflush(stdout);
}

// A failed write is printed, not returned. The callers go on as if the bytes had left, so a frame
// that could not be written runs into its ACK time-out and is resent or given up there.
void CPanel::Send(const std::vector<uint8_t>& bytes, const std::string& what) {
  if (!line_->WriteAll(bytes.data(), bytes.size(), kWriteWaitMs))
    Print("cannot send " + what + ": the line takes no bytes (is the other end read?)", true);
}

// Received calls this before it handles an STX, ENQ or ACK, which keeps the printed order the
// order of arrival, and once more at its end, so other_ is empty between reads.
void CPanel::FlushOther() {
  if (other_.empty()) return;
  Print("received bytes " + Hex(other_));
  other_.clear();
}

void CPanel::ShowFrame(bool complete) {
  if (frame_ == Telegram1()) {
    Print("received telegram 1: " + Hex(frame_));
  } else if (frame_ == Telegram2()) {
    Print("received telegram 2: " + Hex(frame_));
  } else if (complete) {
    Print("received frame of " + std::to_string(frame_.size()) + " bytes, block check " +
          (BlockCheck(frame_) == frame_.back() ? "good" : "BAD") + ": " + Hex(frame_));
  } else {
    Print("received incomplete frame of " + std::to_string(frame_.size()) +
          " bytes: " + Hex(frame_));
  }
  frame_.clear();
}

// The size test has to come first: std::equal runs over the length of `part` and would read past
// the end of a shorter `whole`.
static bool IsPrefixOf(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// While frame_ holds anything, each byte belongs to that frame, so one equal to kAck or kEnq is
// data there. ShowFrame empties frame_ and so ends this state.
void CPanel::Received(const unsigned char* data, size_t size, long long now) {
  if (!heard_) heardAt_ = now;
  heard_ = true;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    if (!frame_.empty()) {
      frame_.push_back(b);
      frameAt_ = now;
      // The start-up telegrams are known whole (telegram 2's length byte
      // counts two bytes more than it brings); anything else ends by DATL.
      if (frame_ == Telegram1() || frame_ == Telegram2()) {
        ShowFrame(true);
      } else if (!IsPrefixOf(frame_, Telegram1()) && !IsPrefixOf(frame_, Telegram2()) &&
                 frame_.size() >= 2 && frame_.size() >= static_cast<size_t>(frame_[1]) + 2) {
        ShowFrame(true);
      }
      continue;
    }
    if (b == kStx) {
      FlushOther();
      frame_.push_back(b);
      frameAt_ = now;
    } else if (b == kEnq) {
      FlushOther();
      Print("received ENQ");
    } else if (b == kAck) {
      FlushOther();
      // Clearing wait_ lets a frame count one ACK at most; a second one takes the other branch.
      // The time shown runs from the latest send, because a resend renews sentAt_.
      if (wait_ == Wait::kForAck) {
        ++acks_;
        Print("received ACK for frame " + std::to_string(frameNumber_) + " after " +
              std::to_string(now - sentAt_) + " ms");
        wait_ = Wait::kNone;
      } else {
        Print("received ACK (no frame waiting for one)");
      }
    } else {
      other_.push_back(b);
    }
  }
  FlushOther();
}

bool CPanel::AckWaitEnds(long long now) {
  if (now < waitUntil_) return false;
  // As a panel's receiver does, what came while the time-out ran out is seen
  // before the frame goes again (this process may have been kept from
  // running since then): an ACK there is the frame's, and no time-out.
  TakeWaitingInput(now);
  if (wait_ != Wait::kForAck) return true;
  ++timeouts_;
  const std::string frame = "frame " + std::to_string(frameNumber_) + " (" + waitingFor_ + ")";
  const std::string late = "ACK time-out: " + frame + " got no ACK within " +
                           std::to_string(static_cast<long long>(o_.ackTimeoutMs)) + " ms";
  // The first send counts as a try: 3 resends make 4 tries, and at 2000 ms each a silent line
  // holds the frame for 8000 ms. That adds 4 to timeouts_, 3 to resends_ and one entry to
  // neverAcked_.
  const int tries = 1 + static_cast<int>(o_.resends);
  if (tries_ < tries) {
    // As a panel does: the same frame at once, as a new frame for the
    // plug-in, until it is acknowledged or the tries are used up.
    ++tries_;
    ++resends_;
    Print(
        late + "; sent again (try " + std::to_string(tries_) + " of " + std::to_string(tries) + ")",
        true);
    Send(waitingBytes_, waitingFor_);
    // The wait starts afresh, but framesSent_ stays as it is: Summary compares it with acks_, and
    // one ACK settles a frame however often it was sent.
    sentAt_ = now;
    waitUntil_ = now + static_cast<long long>(o_.ackTimeoutMs);
    return false;
  }
  Print(late + (tries > 1 ? "; never acknowledged after " + std::to_string(tries) + " tries"
                          : std::string()),
        true);
  neverAcked_.push_back(frame);
  wait_ = Wait::kNone;
  return true;
}

bool CPanel::StartRound(long long now) {
  // round_ counts finished passes. With a count of 3, the calls after the first and second pass
  // start another and the one after the third returns false; a count of 0 repeats without end.
  ++round_;
  if (o_.count != 0 && round_ >= static_cast<long long>(o_.count)) return false;
  next_ = 0;
  roundStart_ = now;
  if (!ScriptWaits()) {
    // A script without frames or pauses would be repeated as fast as
    // the line takes bytes.
    SleepUntil(now + kIdleRoundMs);
  }
  return true;
}

// Due times count from roundStart_, not from the step before, so one late step does not push back
// the rest. With atUs 1500000 and speed 2, the step is due 750 ms into the round.
bool CPanel::StepDue(const CStep& step, long long now) {
  if (step.atUs < 0 || o_.speed <= 0) return true;
  // A frame's wait for its ACK counts into the gap after it, as it did on
  // the traced line.
  const long long due =
      roundStart_ + static_cast<long long>(std::llround(step.atUs / 1000.0 / o_.speed));
  if (now >= due) return true;
  SleepUntil(due);
  return false;
}

void CPanel::TakeStep(const CStep& step, long long now) {
  if (step.kind == CStep::Kind::kSleep) {
    SleepUntil(now + step.sleepMs);
    ++next_;
    return;
  }
  if (step.kind == CStep::Kind::kBytes) {
    Print("sent " + Hex(step.bytes) + " (" + step.origin + ")");
    Send(step.bytes, step.origin);
    ++next_;
    return;
  }
  if (o_.rate > 0 && lastFrameAt_ >= 0) {
    // Rounded up so that the rate is not exceeded: 3 frames a second give 334 ms. next_ stays
    // where it is, so Advance offers the same step again after the sleep.
    long long gap = static_cast<long long>(std::ceil(1000.0 / o_.rate));
    if (now < lastFrameAt_ + gap) {
      SleepUntil(lastFrameAt_ + gap);
      return;
    }
  }
  ++frameNumber_;
  ++framesSent_;
  Print("sent frame " + std::to_string(frameNumber_) + " (" + step.origin +
        "): " + Hex(step.bytes));
  Send(step.bytes, step.origin);
  lastFrameAt_ = sentAt_ = now;
  wait_ = Wait::kForAck;
  waitUntil_ = now + static_cast<long long>(o_.ackTimeoutMs);
  waitingFor_ = step.origin;
  waitingBytes_ = step.bytes;
  tries_ = 1;
  ++next_;
}

// Takes steps until one has to wait. The ACK wait is checked first, so the last frame is
// acknowledged or given up before StartRound can end the rounds.
bool CPanel::Advance(long long now) {
  for (;;) {
    if (wait_ == Wait::kForAck && !AckWaitEnds(now)) return true;
    if (wait_ == Wait::kSleep) {
      if (now < waitUntil_) return true;
      wait_ = Wait::kNone;
    }
    if (steps_.empty()) return true;  // nothing to send: run until stopped
    if (!started_) {
      if (!o_.noWait && (!heard_ || now < heardAt_ + kSettleMs)) return true;
      started_ = true;
      roundStart_ = now;
    }
    if (next_ == steps_.size()) {
      if (!StartRound(now)) return false;
      // StartRound may have set the idle pause; without another turn of the loop the first step
      // would go out before it.
      if (wait_ == Wait::kSleep) continue;
    }
    const CStep& step = steps_[next_];
    if (!StepDue(step, now)) return true;
    TakeStep(step, now);
  }
}

long long CPanel::NextWake(long long now) const {
  long long wake = now + 1000;
  if (wait_ != Wait::kNone) wake = std::min(wake, waitUntil_);
  if (o_.enqEverySec > 0) wake = std::min(wake, nextEnqAt_);
  if (!frame_.empty()) wake = std::min(wake, frameAt_ + kFrameSilenceMs);
  if (heard_ && !started_) wake = std::min(wake, heardAt_ + kSettleMs);
  // poll takes a negative time-out as no limit at all, so a deadline already past must become a
  // wait of zero.
  return std::max(wake, now);
}

void CPanel::SendEnqWhenDue(long long now, long long enqPeriod) {
  if (enqPeriod <= 0 || now < nextEnqAt_) return;
  // Never between a frame and its ACK: the plug-in would take the ENQ for a
  // byte of the frame.
  if (wait_ != Wait::kForAck) {
    Print("sent ENQ");
    Send({kEnq}, "ENQ");
    nextEnqAt_ = now + enqPeriod;
  } else {
    // Moved to the end of the ACK wait, since a due time left in the past would make NextWake
    // return `now` on each turn of Run's loop. An early ACK does not bring the ENQ forward again.
    nextEnqAt_ = waitUntil_;
  }
}

// Reads until a read brings nothing, which needs a non-blocking descriptor, or the last read would
// wait. An error only ends the loop here; WaitForInput is what sets lineGone_.
void CPanel::TakeWaitingInput(long long now) {
  unsigned char buf[512];
  ssize_t n;
  while ((n = read(line_->fd(), buf, sizeof buf)) > 0) Received(buf, static_cast<size_t>(n), now);
}

bool CPanel::WaitForInput(int signalFd, long long now, long long wake) {
  pollfd p[2] = {{line_->fd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
  int r = poll(p, 2, static_cast<int>(wake - now));
  now = NowMs();
  if (r < 0 && errno != EINTR) return false;
  if (r > 0 && (p[1].revents & POLLIN)) {
    signalfd_siginfo info{};
    if (read(signalFd, &info, sizeof info) > 0) {
      Print(std::string("stopped by ") + strsignal(static_cast<int>(info.ssi_signo)), true);
    }
    interrupted_ = true;
    return false;
  }
  // Input is read before a hang-up is looked at, so that bytes sent just before the other end
  // closed are still shown.
  if (r > 0 && (p[0].revents & POLLIN)) {
    unsigned char buf[512];
    ssize_t n = read(line_->fd(), buf, sizeof buf);
    if (n > 0) {
      Received(buf, static_cast<size_t>(n), now);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      lineGone_ = true;
    }
  } else if (r > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
    lineGone_ = true;
  }
  if (lineGone_) {
    Print("the line is gone (the device was closed or removed)", true);
    return false;
  }
  if (!frame_.empty() && now - frameAt_ >= kFrameSilenceMs) ShowFrame(false);
  return true;
}

void CPanel::Run(int signalFd) {
  long long start = NowMs();
  long long endAt =
      o_.exitAfterSec >= 0 ? start + static_cast<long long>(o_.exitAfterSec * 1000) : -1;
  long long enqPeriod = static_cast<long long>(o_.enqEverySec * 1000);
  nextEnqAt_ = start;
  if (!steps_.empty() && !o_.noWait)
    Print("waiting for the plug-in to be heard before sending (--no-wait starts at once)");
  for (;;) {
    long long now = NowMs();
    if (endAt >= 0 && now >= endAt) break;
    SendEnqWhenDue(now, enqPeriod);
    // With a time limit the loop goes on after the last step, still sending ENQ and showing input,
    // until endAt. Without one, the end of the steps ends the run.
    if (!Advance(now) && endAt < 0) break;
    long long wake = NextWake(now);
    if (endAt >= 0) wake = std::min(wake, endAt);
    if (!WaitForInput(signalFd, now, wake)) break;
  }
  if (!frame_.empty()) ShowFrame(false);
  if (wait_ == Wait::kForAck)
    Print("frame " + std::to_string(frameNumber_) + " (" + waitingFor_ +
              ") was still waiting for its ACK",
          true);
}

int CPanel::Summary() {
  for (const std::string& frame : neverAcked_)
    std::printf("never acknowledged: %s\n", frame.c_str());
  std::printf(
      "summary: %lld frames sent, %lld ACKs received, %lld ACK time-outs, %lld resends, %zu never "
      "acknowledged\n",
      framesSent_, acks_, timeouts_, resends_, neverAcked_.size());
  std::fflush(stdout);
  // Comparing acks_ with framesSent_ also catches a frame still waiting when the run stopped,
  // which is not in neverAcked_. A run that sent no frames counts as a success unless the line
  // went away.
  bool allAcked = neverAcked_.empty() && acks_ == framesSent_ && !lineGone_;
  return allAcked ? 0 : 1;
}

}  // namespace panelsim
