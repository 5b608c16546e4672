// SPDX-License-Identifier: Apache-2.0
// panel-sim: an alarm panel on the other end of a serial line. It sends ENQ
// as a sign of life, the event telegrams of a script or the frames of a
// plug-in log, waits for the ACK of each frame, and prints what the plug-in
// sends. Used for commissioning, demos and the end-to-end tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "orvaldix_version.h"
#include "tools/panel-sim/line.h"
#include "tools/panel-sim/script.h"
#include "tools/panel-sim/trace.h"

namespace panelsim {
namespace {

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

constexpr char kProgram[] = "panel-sim";

const std::vector<cmdline::COption> kOptions = {
    {"device", true},     {"pty", true},    {"mode", true},        {"script", true},
    {"replay", true},     {"speed", true},  {"module", true},      {"enq-every", true},
    {"count", true},      {"rate", true},   {"ack-timeout", true}, {"resends", true},
    {"exit-after", true}, {"quiet", false}, {"no-wait", false},    {"version", false},
};

const char* kUsage =
    "usage: panel-sim (--device PATH | --pty LINK) [--mode 96,N,8,1] [--script FILE]\n"
    "                 [--replay LOG|TRACE [--speed F] [--module NAME]] [--enq-every SEC]\n"
    "                 [--count N] [--rate FRAMES_PER_S] [--quiet] [--ack-timeout MS]\n"
    "                 [--resends N] [--exit-after SEC] [--no-wait]\n";

void PrintHelp() {
  std::printf("%s", kUsage);
  std::printf(R"(
An alarm panel on the other end of a serial line, for commissioning, demos and
tests of the plug-in.

  --device PATH     the serial device of the panel's end (opened raw, exclusive)
  --pty LINK        make a pseudo-terminal pair and put a symlink to the
                    plug-in's end at LINK (an old symlink there is replaced; it
                    is removed at exit); map the plug-in's port to LINK, e.g.
                    zodivev run --port-map COM2=LINK ORVALDIX.so
  --mode M          line mode for --device: baud rate in hundreds, parity
                    N/E/O, data bits, stop bits (default 96,N,8,1, the
                    plug-in's default Mode)
  --script FILE     send the steps of FILE (grammar below)
  --replay FILE     send the frames of the hex dump lines of a plug-in log
                    (lines of "%%02X " groups beginning with 02), or the
                    panel's side of a line trace of zodivev run --trace (its
                    '<' lines: frames wait for their ACK, other bytes go as
                    they are) with the gaps between them kept
  --speed F         replay a trace's gaps F times as fast (default 1; 0: no
                    gaps, each burst once the one before it is done)
  --module NAME     the module whose line to replay, when a trace holds the
                    lines of several
  --enq-every SEC   send ENQ as a sign of life every SEC seconds (default 5,
                    0 = never; 0 with a trace, whose own ENQs are replayed);
                    never while a frame waits for its ACK
  --count N         run the script or replay N times (default 1, 0 = for ever);
                    a script without frames or pauses runs at most 10 times
                    a second
  --rate F          at most F frames a second
  --ack-timeout MS  how long a frame waits for its ACK (default 2000)
  --resends N       how many times a frame that got no ACK within the time-out
                    is sent again, at once, before it counts as never
                    acknowledged (default 3, as a panel does; 0 = never)
  --exit-after SEC  end after SEC seconds; without it panel-sim ends when the
                    script or replay is done, or runs until stopped when it has
                    neither
  --no-wait         start the script at once; by default it starts when the
                    plug-in is heard (200 ms after its first byte: the
                    start-up ENQ or telegrams), because bytes sent before the
                    plug-in opens its port are flushed away
  --quiet           print only ACK time-outs, problems and the summary
  --version         print the version and end

It answers nothing on its own. Every byte from the plug-in is printed with a
time stamp, one line per item: "telegram 1" and "telegram 2" (the plug-in's
start-up telegrams), other frames with their block check, ENQ, ACK, other
bytes as hex. At the end: one line 'never acknowledged: frame N (ORIGIN)' for
each frame that got no ACK after all its tries, and "summary: N frames sent, N
ACKs received, N ACK time-outs, N resends, N never acknowledged". Exit status 0
when every frame got its ACK (after resends too), 1 otherwise, 2 for bad
usage. SIGINT and SIGTERM end it with the summary.

%s)",
              ScriptHelp());
}

bool ParseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  *out = v;
  return true;
}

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

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

  enum class Wait { kNone, kAck, kSleep } wait_ = Wait::kNone;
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

void CPanel::Send(const std::vector<uint8_t>& bytes, const std::string& what) {
  if (!line_->WriteAll(bytes.data(), bytes.size(), kWriteWaitMs))
    Print("cannot send " + what + ": the line takes no bytes (is the other end read?)", true);
}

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

bool IsPrefixOf(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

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
      if (wait_ == Wait::kAck) {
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
  ++timeouts_;
  const std::string frame = "frame " + std::to_string(frameNumber_) + " (" + waitingFor_ + ")";
  const std::string late = "ACK time-out: " + frame + " got no ACK within " +
                           std::to_string(static_cast<long long>(o_.ackTimeoutMs)) + " ms";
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
  wait_ = Wait::kAck;
  waitUntil_ = now + static_cast<long long>(o_.ackTimeoutMs);
  waitingFor_ = step.origin;
  waitingBytes_ = step.bytes;
  tries_ = 1;
  ++next_;
}

bool CPanel::Advance(long long now) {
  for (;;) {
    if (wait_ == Wait::kAck && !AckWaitEnds(now)) return true;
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
  return std::max(wake, now);
}

void CPanel::SendEnqWhenDue(long long now, long long enqPeriod) {
  if (enqPeriod <= 0 || now < nextEnqAt_) return;
  // Never between a frame and its ACK: the plug-in would take the ENQ for a
  // byte of the frame.
  if (wait_ != Wait::kAck) {
    Print("sent ENQ");
    Send({kEnq}, "ENQ");
    nextEnqAt_ = now + enqPeriod;
  } else {
    nextEnqAt_ = waitUntil_;
  }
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
    if (!Advance(now) && endAt < 0) break;
    long long wake = NextWake(now);
    if (endAt >= 0) wake = std::min(wake, endAt);
    if (!WaitForInput(signalFd, now, wake)) break;
  }
  if (!frame_.empty()) ShowFrame(false);
  if (wait_ == Wait::kAck)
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
  bool allAcked = neverAcked_.empty() && acks_ == framesSent_ && !lineGone_;
  return allAcked ? 0 : 1;
}

int Usage(const std::string& complaint) { return cmdline::BadUsage(kProgram, "", complaint); }

// One option's reading into the options: kGoOn, or the exit status to end
// with (the version printed, or a value refused).
constexpr int kGoOn = -1;

int Number(const char* option, const std::string& text, double* out, const char* what) {
  if (!ParseNumber(text, out))
    return Usage(std::string("--") + option + " takes " + what + ", not '" + text + "'");
  return kGoOn;
}

// An option whose value is kept as it is names its member; the others have
// a function that reads the value.
struct COptionRow {
  const char* name;
  std::string COptions::*text = nullptr;
  int (*take)(const std::string& text, COptions* o) = nullptr;
};

const COptionRow kOptionRows[] = {
    {"version", nullptr,
     [](const std::string&, COptions*) {
       std::printf("panel-sim %s\n", ORVALDIX_VERSION);
       return 0;
     }},
    {"device", &COptions::device},
    {"pty", &COptions::pty},
    {"mode", &COptions::mode},
    {"script", &COptions::script},
    {"replay", &COptions::replay},
    {"enq-every", nullptr,
     [](const std::string& text, COptions* o) {
       o->enqGiven = true;
       return Number("enq-every", text, &o->enqEverySec, "seconds (0 = never)");
     }},
    {"speed", nullptr,
     [](const std::string& text, COptions* o) {
       o->speedGiven = true;
       return Number("speed", text, &o->speed, "a factor (0 = no gaps)");
     }},
    {"module", &COptions::module},
    {"count", nullptr,
     [](const std::string& text, COptions* o) {
       if (int rc = Number("count", text, &o->count, "a whole number (0 = for ever)"); rc != kGoOn)
         return rc;
       if (o->count != std::floor(o->count))
         return Usage("--count takes a whole number (0 = for ever)");
       return kGoOn;
     }},
    {"rate", nullptr,
     [](const std::string& text, COptions* o) {
       if (int rc = Number("rate", text, &o->rate, "frames per second"); rc != kGoOn) return rc;
       if (o->rate <= 0) return Usage("--rate takes frames per second above 0");
       return kGoOn;
     }},
    {"ack-timeout", nullptr,
     [](const std::string& text, COptions* o) {
       return Number("ack-timeout", text, &o->ackTimeoutMs, "milliseconds");
     }},
    {"resends", nullptr,
     [](const std::string& text, COptions* o) {
       if (int rc = Number("resends", text, &o->resends, "a whole number of resends (0 = never)");
           rc != kGoOn)
         return rc;
       if (o->resends != std::floor(o->resends) || o->resends > 1000)
         return Usage("--resends takes a whole number from 0 to 1000");
       return kGoOn;
     }},
    {"exit-after", nullptr,
     [](const std::string& text, COptions* o) {
       return Number("exit-after", text, &o->exitAfterSec, "seconds");
     }},
    {"quiet", nullptr,
     [](const std::string&, COptions* o) {
       o->quiet = true;
       return kGoOn;
     }},
    {"no-wait", nullptr,
     [](const std::string&, COptions* o) {
       o->noWait = true;
       return kGoOn;
     }},
};

// The command line into `o`: kGoOn, or the exit status to end with.
int ParseOptions(int argc, char** argv, COptions* o) {
  cmdline::CParsed parsed;
  std::vector<std::string> args(argv + 1, argv + argc);
  const cmdline::Parsed result = cmdline::Parse(kProgram, "", args, kOptions, &parsed);
  if (int rc = cmdline::EndOfParse(result, PrintHelp); rc >= 0) return rc;
  if (!parsed.operands.empty())
    return Usage("takes no operands (got '" + parsed.operands[0] + "')");
  for (const auto& [name, text] : parsed.options)
    for (const COptionRow& row : kOptionRows)
      if (name == row.name) {
        if (row.text != nullptr)
          o->*row.text = text;
        else if (int rc = row.take(text, o); rc != kGoOn)
          return rc;
      }
  if (o->device.empty() == o->pty.empty()) return Usage("give either --device PATH or --pty LINK");
  if (!o->script.empty() && !o->replay.empty()) return Usage("give --script or --replay, not both");
  if (o->ackTimeoutMs > 3600000) return Usage("--ack-timeout is at most 3600000 ms");
  return kGoOn;
}

// The steps of a line trace; the trace's own ENQs replace the timed ones
// unless --enq-every was given.
int LoadTrace(const std::string& text, COptions* o, std::vector<CStep>* steps) {
  CTraceReplay trace;
  std::string error;
  if (!ParseTraceReplay(text, o->replay, o->module, &trace, &error)) return Usage(error);
  *steps = std::move(trace.steps);
  // The panel's own signs of life are in the trace.
  if (!o->enqGiven) o->enqEverySec = 0;
  if (trace.dropped > 0)
    std::printf(
        "panel-sim: note: the host dropped %llu trace lines of %s; the replay lacks "
        "what they held\n",
        static_cast<unsigned long long>(trace.dropped), o->replay.c_str());
  return kGoOn;
}

// The steps of --replay: a line trace, or the frame dump lines of a log.
int LoadReplay(COptions* o, std::vector<CStep>* steps) {
  bool ok = false;
  std::string text = ReadFile(o->replay, &ok);
  if (!ok) return Usage("cannot read the log " + o->replay + ": " + std::strerror(errno));
  if (IsTrace(text)) return LoadTrace(text, o, steps);
  if (o->speedGiven || !o->module.empty())
    return Usage("--speed and --module apply to the replay of a line trace, and " + o->replay +
                 " is none");
  *steps = ParseReplay(text, o->replay);
  if (steps->empty())
    return Usage(o->replay + " holds no frame dump lines (\"02 ...\") nor trace lines");
  return kGoOn;
}

// The steps of the script or the replay, none without either.
int LoadSteps(COptions* o, std::vector<CStep>* steps) {
  if (!o->script.empty()) {
    bool ok = false;
    std::string error;
    std::string text = ReadFile(o->script, &ok);
    if (!ok) return Usage("cannot read the script " + o->script + ": " + std::strerror(errno));
    if (!ParseScript(text, o->script, steps, &error)) return Usage(error);
  }
  if (!o->replay.empty()) return LoadReplay(o, steps);
  if (o->speedGiven || !o->module.empty())
    return Usage("--speed and --module apply to --replay of a line trace");
  return kGoOn;
}

// The stop signals arrive through a descriptor, so that the loop ends
// cleanly (summary printed, symlink removed) wherever it waits. -1 when
// there is none.
int StopSignalFd() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signalFd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (signalFd < 0)
    std::fprintf(stderr, "panel-sim: cannot wait for signals: %s\n", std::strerror(errno));
  return signalFd;
}

// Opens the panel's end of the line, a new pseudo-terminal or the device,
// and says which.
bool OpenLine(const COptions& o, const CLineMode& mode, CLine* line) {
  std::string error;
  if (!o.pty.empty()) {
    if (!line->OpenPty(o.pty, mode, &error)) {
      std::fprintf(stderr, "panel-sim: %s\n", error.c_str());
      return false;
    }
    std::printf("panel-sim: pseudo-terminal %s, linked at %s%s\n", line->slavePath().c_str(),
                o.pty.c_str(), line->replacedLink() ? " (an old link there was replaced)" : "");
  } else {
    if (!line->OpenDevice(o.device, mode, &error)) {
      std::fprintf(stderr, "panel-sim: %s\n", error.c_str());
      return false;
    }
    std::printf("panel-sim: on %s, mode %s\n", o.device.c_str(), o.mode.c_str());
  }
  std::fflush(stdout);
  return true;
}

int Main(int argc, char** argv) {
  COptions o;
  if (int rc = ParseOptions(argc, argv, &o); rc != kGoOn) return rc;
  CLineMode mode;
  std::string error;
  if (!ParseLineMode(o.mode, &mode, &error)) return Usage(error);
  std::vector<CStep> steps;
  if (int rc = LoadSteps(&o, &steps); rc != kGoOn) return rc;
  int signalFd = StopSignalFd();
  if (signalFd < 0) return 1;
  CLine line;
  if (!OpenLine(o, mode, &line)) return 1;
  CPanel panel(o, &line, std::move(steps));
  panel.Run(signalFd);
  line.Close();
  return panel.Summary();
}

}  // namespace
}  // namespace panelsim

int main(int argc, char** argv) { return panelsim::Main(argc, argv); }
