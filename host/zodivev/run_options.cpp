// SPDX-License-Identifier: Apache-2.0
// Parsing of the options shared by `run` and `check`.
#include "host/zodivev/run_options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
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
const char kPortMapExample[] = "NAME=PORT, e.g. COM2=COM5";
#else
const char kPortMapExample[] = "NAME=DEVICE, e.g. COM2=/dev/serial/by-id/usb-...";
#endif

const std::vector<cmdline::COption> kRunOptions = {
    {"workdir", true},       {"windows-dir", true},   {"run-dir", true},        {"port-map", true},
    {"status-format", true}, {"status-queue", true},  {"panel-charset", true},  {"trace", true},
    {"trace-queue", true},   {"status-socket", true}, {"realtime", true, true},
};

// What the options' values are read into, and what the reading needs.
struct CRunParse {
  std::string command;
  CRunOptions* o;
  // Each name's --port-map as given, under the name in upper case: a port
  // name matches in any case, so COM2 and com2 are one port.
  std::map<std::string, std::string> mapsGiven;
  int Bad(const std::string& text) const { return cmdline::BadUsage(command, text); }
};

int PortMap(CRunParse* p, const std::string&, const std::string& v) {
  size_t eq = v.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
    return p->Bad(std::string("--port-map takes ") + kPortMapExample + " (got '" + v + "')");
  std::string port = cmdline::TrimBlanks(v.substr(0, eq)), key = port;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A second map would silently win over the first: one of them is a
  // mistake, and only the user knows which.
  if (auto [first, added] = p->mapsGiven.emplace(key, v); !added)
    return p->Bad("--port-map " + v + ": " + port + " is mapped already by --port-map " +
                  first->second + "; give each port name one device");
  MapPort(v.substr(0, eq), v.substr(eq + 1));
  p->o->mapped.push_back(port);
  return 0;
}

int StatusFormat(CRunParse* p, const std::string&, const std::string& v) {
  p->o->statusFormat = v;
  if (p->o->statusFormat != "text" && p->o->statusFormat != "json")
    return p->Bad("--status-format takes text or json (got '" + p->o->statusFormat + "')");
  return 0;
}

int QueueLines(CRunParse* p, const std::string& name, const std::string& v) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  // A million lines of a few hundred bytes each is as much memory as a
  // host should spend on lines that nobody reads.
  if (v.empty() || v[0] == '-' || *end != '\0' || n < 1 || n > 1000000)
    return p->Bad("--" + name + " takes a number of lines from 1 to 1000000 (got '" + v + "')");
  (name == "status-queue" ? p->o->statusQueue : p->o->traceQueue) = static_cast<size_t>(n);
  return 0;
}

int Trace(CRunParse* p, const std::string&, const std::string& v) {
  if (v.empty()) return p->Bad("--trace takes a file name, or - for stderr");
  p->o->trace = v;
  return 0;
}

int Realtime(CRunParse* p, const std::string&, const std::string& v) {
  if (v.empty()) {
    p->o->realtime = kDefaultRealtimePriority;
    return 0;
  }
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (!std::isdigit(static_cast<unsigned char>(v[0])) || *end != '\0' ||
      n < kLeastRealtimePriority || n > kMostRealtimePriority) {
    return p->Bad("--realtime takes a SCHED_FIFO priority from " +
                  std::to_string(kLeastRealtimePriority) + " to " +
                  std::to_string(kMostRealtimePriority) + ", " +
                  std::to_string(kDefaultRealtimePriority) + " when left out (got '" + v + "')");
  }
  p->o->realtime = static_cast<int>(n);
  return 0;
}

int PanelCharset(CRunParse* p, const std::string&, const std::string& v) {
  if (!SetPanelCharset(v.c_str()))
    return p->Bad("--panel-charset " + v +
                  ": not a charset that iconv can convert to UTF-8 as 8-bit text (see iconv -l; "
                  "e.g. CP850 or ISO-8859-1)");
  return 0;
}

// One option's reading: 0, or the exit status of a value refused.
// An option whose value is kept as it is names its member; the others have
// a function that reads the value.
struct COptionRow {
  const char* name;
  std::string CRunOptions::*text = nullptr;
  int (*take)(CRunParse* p, const std::string& name, const std::string& value) = nullptr;
};

const COptionRow kOptionRows[] = {
    {"workdir", &CRunOptions::workdir},
    {"windows-dir", &CRunOptions::windowsDir},
    {"run-dir", &CRunOptions::runDir},
    {"port-map", nullptr, PortMap},
    {"status-format", nullptr, StatusFormat},
    {"status-queue", nullptr, QueueLines},
    {"trace-queue", nullptr, QueueLines},
    {"trace", nullptr, Trace},
    {"status-socket", nullptr,
     [](CRunParse* p, const std::string&, const std::string& v) {
       p->o->statusSocket = v;
       p->o->statusSocketGiven = true;
       return 0;
     }},
    {"realtime", nullptr, Realtime},
    {"panel-charset", nullptr, PanelCharset},
};

}  // namespace

int ParseRunOptions(const char* command, const std::vector<std::string>& args, CRunOptions* o) {
  CRunParse p{command, o, {}};
  cmdline::CParsed parsed;
  const int ended = cmdline::ParseCommand(p.command, args, kRunOptions, &parsed);
  if (ended >= 0) return ended == 0 ? 1 : ended;
  for (const auto& [name, v] : parsed.options)
    for (const COptionRow& row : kOptionRows)
      if (name == row.name) {
        if (row.text != nullptr)
          o->*row.text = v;
        else if (int rc = row.take(&p, name, v); rc != 0)
          return rc;
      }
  o->modules = parsed.operands;
  return 0;
}

}  // namespace zodivev
