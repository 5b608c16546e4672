// SPDX-License-Identifier: Apache-2.0
// panel-sim's panel: the other end of the line, which greets, sends its
// steps, waits for each frame's ACK (resending as a panel does), sends ENQ
// as a sign of life and shows what the plug-in sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/panel-sim/line.h"
#include "tools/panel-sim/script.h"

namespace panelsim {

// Bytes of an unfinished frame from the plug-in are shown after this much
// silence: the plug-in sends a telegram in one go.
constexpr int kFrameSilenceMs = 200;
// A write that cannot go out within this time means nobody reads the line.
constexpr int kWriteWaitMs = 2000;
// A frame that got no ACK within the ACK time-out is sent again this many
// times, as a panel does (it keeps an event until it is acknowledged).
constexpr int kDefaultResends = 3;
// The plug-in greets with telegram 1, 20 ms, telegram 2 (or one ENQ): the
// script starts this long after the first byte heard, after the greeting.
constexpr int kSettleMs = 200;
// The shortest round of a repeated script that neither sends frames nor
// pauses.
constexpr int kIdleRoundMs = 100;

struct COptions {
  std::string device, pty, script, replay, module;
  std::string mode = "96,N,8,1";
  double enqEverySec = 5;
  bool enqGiven = false;
  double speed = 1;
  bool speedGiven = false;
  double count = 1;
  double rate = 0;
  double ackTimeoutMs = 2000;
  double resends = kDefaultResends;
  double exitAfterSec = -1;
  bool quiet = false;
  bool noWait = false;
};

class CPanel {
 public:
  CPanel(const COptions& o, CLine* line, std::vector<CStep> steps)
      : o_(o), line_(line), steps_(std::move(steps)) {}

  // Runs until the steps are done, the time is up or a stop signal came.
  void Run(int signalFd);
  int Summary();

 private:
  // The steps of Run. Sends ENQ as a sign of life when its time has come.
  void SendEnqWhenDue(long long now, long long enqPeriod);
  // Waits until `wake` for the plug-in's bytes or a stop signal and takes
  // what came; false when the run ends (stopped, the line gone, poll failed).
  bool WaitForInput(int signalFd, long long now, long long wake);
  void Print(const std::string& text, bool always = false);
  void Send(const std::vector<uint8_t>& bytes, const std::string& what);
  void Received(const unsigned char* data, size_t size, long long now);
  void ShowFrame(bool complete);
  void FlushOther();
  // Runs the steps as far as they can go now; returns false when all are done.
  bool Advance(long long now);
  // The steps of Advance. Whether the wait for an ACK is over: false while
  // it goes on, also after a resend; true when the frame is given up.
  bool AckWaitEnds(long long now);
  // What has come on the line already, without waiting.
  void TakeWaitingInput(long long now);
  // Begins the next round of the steps; false when the rounds are done.
  bool StartRound(long long now);
  // Whether a replayed step's time has come; if not, sleeps until it.
  bool StepDue(const CStep& step, long long now);
  // Sends a step, pauses for it, or waits for the frame rate to allow it.
  void TakeStep(const CStep& step, long long now);
  void SleepUntil(long long at) {
    wait_ = Wait::kSleep;
    waitUntil_ = at;
  }
  long long NextWake(long long now) const;
  bool ScriptWaits() const {
    for (const CStep& step : steps_)
      if (step.kind != CStep::Kind::kBytes) return true;
    return false;
  }

  const COptions& o_;
  CLine* line_;
  std::vector<CStep> steps_;
  size_t next_ = 0;
  long long round_ = 0;
  long long roundStart_ = 0;  // when the round began, for the steps' atUs
  bool heard_ = false;
  long long heardAt_ = 0;
  bool started_ = false;
  bool lineGone_ = false;

  enum class Wait { kNone, kForAck, kSleep } wait_ = Wait::kNone;
  long long waitUntil_ = 0;
  long long sentAt_ = 0;
  std::string waitingFor_;
  std::vector<uint8_t> waitingBytes_;  // the frame that waits, for its resends
  int tries_ = 0;                      // sends of that frame so far
  std::vector<std::string> neverAcked_;
  long long frameNumber_ = 0;
  long long lastFrameAt_ = -1;
  long long nextEnqAt_ = 0;

  std::vector<uint8_t> frame_;  // a frame from the plug-in being received
  long long frameAt_ = 0;
  std::vector<uint8_t> other_;  // other bytes of the current read

  long long framesSent_ = 0, acks_ = 0, timeouts_ = 0, resends_ = 0;
  bool interrupted_ = false;
};

}  // namespace panelsim
