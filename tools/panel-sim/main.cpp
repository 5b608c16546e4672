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

#include "cmdline/options.h"
#include "orvaldix_version.h"
#include "tools/panel-sim/line.h"
#include "tools/panel-sim/panel.h"
#include "tools/panel-sim/script.h"
#include "tools/panel-sim/trace.h"

namespace panelsim {
namespace {

constexpr char kProgram[] = "panel-sim";

const char* kUsage =
    "usage: panel-sim (--device PATH | --pty LINK) [--mode 96,N,8,1] [--script FILE]\n"
    "                 [--replay LOG|TRACE [--speed F] [--module NAME]] [--enq-every SEC]\n"
    "                 [--count N] [--rate FRAMES_PER_S] [--quiet] [--ack-timeout MS]\n"
    "                 [--resends N] [--exit-after SEC] [--no-wait]\n";

// Accepts a finite number of 0 or more that fills the whole text, so "5s", "-1", "inf" and an
// empty text fail. On failure *out keeps its old value. errno is cleared first because strtod sets
// it on a range error but does not reset it.
bool ParseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  *out = v;
  return true;
}

// *ok tells whether the file could be opened. An empty file that opens gives ok and an empty text.
std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Usage(const std::string& complaint) { return cmdline::BadUsage(kProgram, "", complaint); }

// The command line's end: kGoOn, else the exit status to end with.
constexpr int kGoOn = -1;

using cmdline::CRead;
using CTable = cmdline::COptionTable<COptions>;

// A number of at least 0 into `member`, `what` the words for what it is;
// `more` says what else the value must be ("" when it is that).
CTable::Reader Number(double COptions::*member, const char* what,
                      const char* (*more)(double value) = nullptr) {
  return
      [member, what, more](COptions* o, const std::string& name, const std::string& text) -> CRead {
        if (!ParseNumber(text, &(o->*member)))
          return "--" + name + " takes " + what + ", not '" + text + "'";
        if (const char* must = more != nullptr ? more(o->*member) : ""; *must != '\0')
          return "--" + name + " takes " + must;
        return {};
      };
}

// `read`, after noting in `given` that the option was given.
CTable::Reader Given(bool COptions::*given, CTable::Reader read) {
  return [given, read](COptions* o, const std::string& name, const std::string& text) {
    o->*given = true;
    return read(o, name, text);
  };
}

const CTable kOptionTable = {
    CTable::Text("device", &COptions::device, "PATH",
                 "the serial device of the panel's end (opened raw, exclusive)"),
    CTable::Text("pty", &COptions::pty, "LINK",
                 "make a pseudo-terminal pair and put a symlink to the\n"
                 "plug-in's end at LINK (an old symlink there is replaced; it\n"
                 "is removed at exit); map the plug-in's port to LINK, e.g.\n"
                 "zodivev run --port-map COM2=LINK ORVALDIX.so"),
    CTable::Text("mode", &COptions::mode, "M",
                 "line mode for --device: baud rate in hundreds, parity\n"
                 "N/E/O, data bits, stop bits (default 96,N,8,1, the\n"
                 "plug-in's default Mode)"),
    CTable::Text("script", &COptions::script, "FILE", "send the steps of FILE (grammar below)"),
    CTable::Text("replay", &COptions::replay, "FILE",
                 "send the frames of the hex dump lines of a plug-in log\n"
                 "(lines of \"%02X \" groups beginning with 02), or the\n"
                 "panel's side of a line trace of zodivev run --trace (its\n"
                 "'<' lines: frames wait for their ACK, other bytes go as\n"
                 "they are) with the gaps between them kept"),
    CTable::Value("speed",
                  Given(&COptions::speedGiven, Number(&COptions::speed, "a factor (0 = no gaps)")),
                  "F",
                  "replay a trace's gaps F times as fast (default 1; 0: no\n"
                  "gaps, each burst once the one before it is done)"),
    CTable::Text("module", &COptions::module, "NAME",
                 "the module whose line to replay, when a trace holds the\n"
                 "lines of several"),
    CTable::Value("enq-every",
                  Given(&COptions::enqGiven, Number(&COptions::enqEverySec, "seconds (0 = never)")),
                  "SEC",
                  "send ENQ as a sign of life every SEC seconds (default 5,\n"
                  "0 = never; 0 with a trace, whose own ENQs are replayed);\n"
                  "never while a frame waits for its ACK"),
    CTable::Value(
        "count",
        Number(&COptions::count, "a whole number (0 = for ever)",
               [](double v) { return v != std::floor(v) ? "a whole number (0 = for ever)" : ""; }),
        "N",
        "run the script or replay N times (default 1, 0 = for ever);\n"
        "a script without frames or pauses runs at most 10 times\n"
        "a second"),
    CTable::Value("rate",
                  Number(&COptions::rate, "frames per second",
                         [](double v) { return v <= 0 ? "frames per second above 0" : ""; }),
                  "F", "at most F frames a second"),
    CTable::Value("ack-timeout", Number(&COptions::ackTimeoutMs, "milliseconds"), "MS",
                  "how long a frame waits for its ACK (default 2000)"),
    CTable::Value("resends",
                  Number(&COptions::resends, "a whole number of resends (0 = never)",
                         [](double v) {
                           return v != std::floor(v) || v > 1000 ? "a whole number from 0 to 1000"
                                                                 : "";
                         }),
                  "N",
                  "how many times a frame that got no ACK within the time-out\n"
                  "is sent again, at once, before it counts as never\n"
                  "acknowledged (default 3, as a panel does; 0 = never)"),
    CTable::Value("exit-after", Number(&COptions::exitAfterSec, "seconds"), "SEC",
                  "end after SEC seconds; without it panel-sim ends when the\n"
                  "script or replay is done, or runs until stopped when it has\n"
                  "neither"),
    CTable::Flag("no-wait", &COptions::noWait,
                 "start the script at once; by default it starts when the\n"
                 "plug-in is heard (200 ms after its first byte: the\n"
                 "start-up ENQ or telegrams), because bytes sent before the\n"
                 "plug-in opens its port are flushed away"),
    CTable::Flag("quiet", &COptions::quiet, "print only ACK time-outs, problems and the summary"),
    CTable::Action(
        "version",
        [](COptions*, const std::string&, const std::string&) {
          std::printf("panel-sim %s\n", ORVALDIX_VERSION);
          return CRead::End(0);
        },
        "print the version and end"),
};

void PrintHelp() {
  std::printf("%s", kUsage);
  std::printf(R"(
An alarm panel on the other end of a serial line, for commissioning, demos and
tests of the plug-in.

%s
It answers nothing on its own. Every byte from the plug-in is printed with a
time stamp, one line per item: "telegram 1" and "telegram 2" (the plug-in's
start-up telegrams), other frames with their block check, ENQ, ACK, other
bytes as hex. At the end: one line 'never acknowledged: frame N (ORIGIN)' for
each frame that got no ACK after all its tries, and "summary: N frames sent, N
ACKs received, N ACK time-outs, N resends, N never acknowledged". Exit status 0
when every frame got its ACK (after resends too), 1 otherwise, 2 for bad
usage. SIGINT and SIGTERM end it with the summary.

%s)",
              kOptionTable.Help(2, 20).c_str(), ScriptHelp());
}

// The command line into `o`: kGoOn, or the exit status to end with.
int ParseOptions(int argc, char** argv, COptions* o) {
  cmdline::CParsed parsed;
  std::vector<std::string> args(argv + 1, argv + argc);
  const cmdline::Parsed result =
      cmdline::Parse(kProgram, "", args, kOptionTable.Options(), &parsed);
  if (int rc = cmdline::EndOfParse(result, PrintHelp); rc >= 0) return rc;
  if (!parsed.operands.empty())
    return Usage("takes no operands (got '" + parsed.operands[0] + "')");
  if (int rc = kOptionTable.Apply(kProgram, "", parsed, o); rc != kGoOn) return rc;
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
