// SPDX-License-Identifier: Apache-2.0
// Parsing of the options shared by `run` and `check`.
#include "host/zodivev/run_options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmdline/program.h"
#include "host/lib/panel_text.h"
#include "host/lib/port_map.h"
#include "host/lib/realtime.h"
#include "host/lib/status_lines.h"
#include "host/zodivev/commands.h"

namespace zodivev {
namespace {

#ifdef _WIN32
const char kPortMapArg[] = "NAME=PORT";
// PortMap puts this text straight after "--port-map takes ", so it has to read as the rest of that
// sentence.
const char kPortMapExample[] = "NAME=PORT, e.g. COM2=COM5";
#else
const char kPortMapArg[] = "NAME=DEVICE";
const char kPortMapExample[] = "NAME=DEVICE, e.g. COM2=/dev/serial/by-id/usb-...";
#endif

// The help of the options that both systems' builds show alike, and of
// those each shows its own way.
const char kWorkdirHelp[] =
#ifdef _WIN32
    "working directory: settings file MODULE.INI, batch\n"
    "file MODULE.BAT, kjarun.cmd, LOG\\ (default: .)";
#else
    "working directory: settings file MODULE.INI, batch\n"
    "file MODULE.BAT, kjarun.cmd, LOG/ (default: .)";
#endif
// The default in this text is typed by hand. The value in force is kDefaultStatusQueueLines, the
// initial value of CRunOptions::statusQueue, so a change to one needs the other.
const char kStatusQueueHelp[] =
    "status lines that wait while stdout takes\n"
    "nothing (default 1024); beyond them lines are\n"
    "dropped, and once stdout takes lines again\n"
    "'N status lines dropped' says how many";
#ifdef _WIN32
const char kWindowsDirHelp[] =
    "folder of kjamsg.ini, kjamsg1.ini, kjamsg2.ini\n"
    "(default: the Windows directory)";
const char kPortMapHelp[] =
    "system port of a port name of the settings\n"
    "(Port=COM2), e.g. COM2=COM5; unmapped COMn is\n"
    "the system's COMn";
const char kPanelCharsetHelp[] =
    "code page of the panel's texts, e.g. CP850: the\n"
    "modules' status lines are shown in UTF-8\n"
    "(default: the bytes as they come)";
const char kRealtimeHelp[] =
    "real-time threads for the link: not in this\n"
    "build; one status line says so, and the host\n"
    "runs on at normal priority";
// The Windows build's usage leaves these out.
const char* const kRunDirHelp = nullptr;
// A null help only concerns the usage: the options stay in RunTable and are still parsed here,
// which leaves it to RefuseRunOptions to turn them down.
const char* const kTraceHelp = nullptr;
const char* const kTraceQueueHelp = nullptr;
const char* const kStatusSocketHelp = nullptr;
#else
const char kWindowsDirHelp[] =
    "folder of kjamsg.ini, kjamsg1.ini, kjamsg2.ini\n"
    "(default: the working directory)";
const char kRunDirHelp[] =
    "folder of the pipe sockets MODULE.pipe\n"
    "(default: the working directory)";
const char kPortMapHelp[] =
    "serial device of a port name of the settings\n"
    "(Port=COM2), e.g. COM2=/dev/serial/by-id/usb-...;\n"
    "unmapped COMn means /dev/ttyS<n-1>";
const char kPanelCharsetHelp[] =
    "charset of the panel's texts, e.g. CP850 or\n"
    "ISO-8859-1: the modules' status lines are shown\n"
    "in UTF-8 (default: the bytes as they come)";
const char kTraceHelp[] =
    "append every burst each port reads or writes to\n"
    "FILE (- for stderr), one line each: local time\n"
    "in microseconds, module, '<' from the panel or\n"
    "'>' to the panel, the bytes in hex; never holds\n"
    "up the line: lines that do not fit are dropped\n"
    "and counted. panel-sim --replay FILE plays the\n"
    "panel's side back";
const char kTraceQueueHelp[] =
    "trace lines that wait while the trace's output\n"
    "takes nothing (default 4096)";
const char kStatusSocketHelp[] =
    "the status socket that zodivev status asks\n"
    "(default: RUN-DIR/zodivev.status; '' for none)";
// The range and the default repeat kLeastRealtimePriority, kMostRealtimePriority and
// kDefaultRealtimePriority, which Realtime checks against; keep the text in step with them.
const char kRealtimeHelp[] =
    "run each module's receive and watchdog threads\n"
    "under SCHED_FIFO at PRIORITY (1 to 99, default\n"
    "10), so that a busy machine does not delay the\n"
    "panel's ACK; other threads and child processes\n"
    "stay at normal priority. Needs CAP_SYS_NICE or\n"
    "RLIMIT_RTPRIO of PRIORITY; without, one status\n"
    "line says why and the host runs on";
#endif

using cmdline::CRead;
using CTable = cmdline::COptionTable<CRunOptions>;

// Like the other readers here, it returns the complaint for a refused value and an empty result
// for one it has taken.
CRead PortMap(CRunOptions* o, const std::string&, const std::string& v) {
  // The split is at the first '=', so a device name may hold further ones. Both sides must have
  // text: "=COM5" (eq is 0) and "COM2=" (nothing after eq) are refused.
  size_t eq = v.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
    return std::string("--port-map takes ") + kPortMapExample + " (got '" + v + "')";
  // `port` keeps the user's spelling for the messages and for `mapped`; `key` is upper-cased only
  // to find duplicates, so com2=B after COM2=A is refused.
  std::string port = cmdline::TrimBlanks(v.substr(0, eq)), key = port;
  // The cast to unsigned char matters: toupper is undefined for the negative values that a plain
  // char can have.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A second map would silently win over the first: one of them is a
  // mistake, and only the user knows which.
  if (auto [first, added] = o->mapsGiven.emplace(key, v); !added)
    return "--port-map " + v + ": " + port + " is mapped already by --port-map " + first->second +
           "; give each port name one device";
  // Reached only after the checks, so a refused option leaves the port map alone. Maps taken from
  // earlier options are in force already, even if a later option ends the command.
  MapPort(v.substr(0, eq), v.substr(eq + 1));
  o->mapped.push_back(port);
  return {};
}

// The words must match exactly, so "JSON" is refused. The value is stored before the check; after
// a refusal statusFormat holds the bad word and must not be used.
CRead StatusFormat(CRunOptions* o, const std::string&, const std::string& v) {
  o->statusFormat = v;
  if (o->statusFormat != "text" && o->statusFormat != "json")
    return "--status-format takes text or json (got '" + o->statusFormat + "')";
  return {};
}

// A number of lines into `member`.
CTable::Reader QueueLines(size_t CRunOptions::*member) {
  // The pointer to member is captured by value, because the reader lives on in the static table
  // long after QueueLines has returned.
  return [member](CRunOptions* o, const std::string& name, const std::string& v) -> CRead {
    char* end = nullptr;
    // strtoull takes a minus sign and wraps the number round, hence the test of v[0] below.
    // Trailing text such as "10k" shows in *end, and a number too large comes back as the greatest
    // value, which the upper limit refuses.
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    // A million lines of a few hundred bytes each is as much memory as a
    // host should spend on lines that nobody reads.
    if (v.empty() || v[0] == '-' || *end != '\0' || n < 1 || n > 1000000)
      return "--" + name + " takes a number of lines from 1 to 1000000 (got '" + v + "')";
    o->*member = static_cast<size_t>(n);
    return {};
  };
}

// An empty path is a valid value here, so the path alone cannot tell it from an option that was
// not given; the flag does.
CRead StatusSocket(CRunOptions* o, const std::string&, const std::string& v) {
  o->statusSocket = v;
  o->statusSocketGiven = true;
  return {};
}

CRead Realtime(CRunOptions* o, const std::string&, const std::string& v) {
  // The option's value may be left out, and it then arrives as an empty string: a bare --realtime
  // means the default priority.
  if (v.empty()) {
    o->realtime = kDefaultRealtimePriority;
    return {};
  }
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  // The first character must be a digit because strtol would skip blanks and accept a sign. An
  // overflowing number comes back as LONG_MAX or so and fails the upper limit.
  if (!std::isdigit(static_cast<unsigned char>(v[0])) || *end != '\0' ||
      n < kLeastRealtimePriority || n > kMostRealtimePriority) {
    return "--realtime takes a SCHED_FIFO priority from " + std::to_string(kLeastRealtimePriority) +
           " to " + std::to_string(kMostRealtimePriority) + ", " +
           std::to_string(kDefaultRealtimePriority) + " when left out (got '" + v + "')";
  }
  o->realtime = static_cast<int>(n);
  return {};
}

// Nothing is kept in the options: the charset is set in the host library while the option is being
// read.
CRead PanelCharset(CRunOptions*, const std::string&, const std::string& v) {
  return PanelCharsetRefusal(v);
}

// The one table of run's and check's options. Built at its first use, so
// that the usage, made at the start, can take its help.
const CTable& RunTable() {
  // Plain texts go straight into their member. Options whose value is checked, or that change more
  // than one member, go through a reader above.
  static const CTable table = {
      CTable::Text("workdir", &CRunOptions::workdir, "DIR", kWorkdirHelp),
      CTable::Text("windows-dir", &CRunOptions::windowsDir, "DIR", kWindowsDirHelp),
      CTable::Text("run-dir", &CRunOptions::runDir, "DIR", kRunDirHelp),
      CTable::Value("port-map", PortMap, kPortMapArg, kPortMapHelp),
      CTable::Value("status-format", StatusFormat, "F",
                    "text (default) or json (one object per line)"),
      CTable::Value("status-queue", QueueLines(&CRunOptions::statusQueue), "LINES",
                    kStatusQueueHelp),
      CTable::Value("panel-charset", PanelCharset, "NAME", kPanelCharsetHelp),
      CTable::NonEmpty("trace", &CRunOptions::trace, "a file name, or - for stderr", "FILE",
                       kTraceHelp),
      CTable::Value("trace-queue", QueueLines(&CRunOptions::traceQueue), "LINES", kTraceQueueHelp),
      CTable::Value("status-socket", StatusSocket, "PATH", kStatusSocketHelp),
      CTable::OptionalValue("realtime", Realtime, "PRIORITY", kRealtimeHelp),
  };
  return table;
}

}  // namespace

std::string PanelCharsetRefusal(const std::string& name) {
  // This call does more than test the name: when it succeeds, the charset is in force from here
  // on.
  if (SetPanelCharset(name.c_str())) return "";
  return "--panel-charset " + name +
         ": not a charset that iconv can convert to UTF-8 as 8-bit text (see iconv -l; "
         "e.g. CP850 or ISO-8859-1)";
}

std::string RunOptionsHelp() { return RunTable().Help(8, 28); }

int ParseRunOptions(const char* command, const std::vector<std::string>& args, CRunOptions* o) {
  cmdline::CParsed parsed;
  // A value refused ends with 2; --help and --list-options with 0, which is 1 here.
  const int ended = cmdline::ParseCommand(command, args, RunTable(), &parsed, o);
  // A negative result means that parsing went through. A 0 from ParseCommand must not be passed on
  // as it is, since this function's callers take 0 as "go on".
  if (ended >= 0) return ended == 0 ? 1 : ended;
  // The operands are the module names. They are set only on success, and an empty list is not
  // refused here.
  o->modules = parsed.operands;
  return 0;
}

}  // namespace zodivev
