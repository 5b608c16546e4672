// SPDX-License-Identifier: Apache-2.0
// Parsing of the options shared by `run` and `check`.
#include "host/zodivev/run_options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "cmdline/program.h"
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
}  // namespace

int ParseRunOptions(const char* command, const std::vector<std::string>& args, CRunOptions* o) {
  const std::string cmd = command;
  cmdline::CParsed parsed;
  const int ended = cmdline::ParseCommand(cmd, args, kRunOptions, &parsed);
  if (ended >= 0) return ended == 0 ? 1 : ended;
  auto bad = [&](const std::string& text) { return cmdline::BadUsage(cmd, text); };
  // Each name's --port-map as given, under the name in upper case: a port
  // name matches in any case, so COM2 and com2 are one port.
  std::map<std::string, std::string> mapsGiven;
  for (const auto& [name, v] : parsed.options) {
    if (name == "workdir") {
      o->workdir = v;
    } else if (name == "windows-dir") {
      o->windowsDir = v;
    } else if (name == "run-dir") {
      o->runDir = v;
    } else if (name == "port-map") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
        return bad(std::string("--port-map takes ") + kPortMapExample + " (got '" + v + "')");
      std::string port = cmdline::TrimBlanks(v.substr(0, eq)), key = port;
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // A second map would silently win over the first: one of them is a
      // mistake, and only the user knows which.
      if (auto [first, added] = mapsGiven.emplace(key, v); !added)
        return bad("--port-map " + v + ": " + port + " is mapped already by --port-map " +
                   first->second + "; give each port name one device");
      MapPort(v.substr(0, eq), v.substr(eq + 1));
      o->mapped.push_back(port);
    } else if (name == "status-format") {
      o->statusFormat = v;
      if (o->statusFormat != "text" && o->statusFormat != "json")
        return bad("--status-format takes text or json (got '" + o->statusFormat + "')");
    } else if (name == "status-queue" || name == "trace-queue") {
      char* end = nullptr;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      // A million lines of a few hundred bytes each is as much memory as a
      // host should spend on lines that nobody reads.
      if (v.empty() || v[0] == '-' || *end != '\0' || n < 1 || n > 1000000)
        return bad("--" + name + " takes a number of lines from 1 to 1000000 (got '" + v + "')");
      (name == "status-queue" ? o->statusQueue : o->traceQueue) = static_cast<size_t>(n);
    } else if (name == "trace") {
      if (v.empty()) return bad("--trace takes a file name, or - for stderr");
      o->trace = v;
    } else if (name == "status-socket") {
      o->statusSocket = v;
      o->statusSocketGiven = true;
    } else if (name == "realtime") {
      if (v.empty()) {
        o->realtime = kDefaultRealtimePriority;
        continue;
      }
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (!std::isdigit(static_cast<unsigned char>(v[0])) || *end != '\0' ||
          n < kLeastRealtimePriority || n > kMostRealtimePriority) {
        return bad("--realtime takes a SCHED_FIFO priority from " +
                   std::to_string(kLeastRealtimePriority) + " to " +
                   std::to_string(kMostRealtimePriority) + ", " +
                   std::to_string(kDefaultRealtimePriority) + " when left out (got '" + v + "')");
      }
      o->realtime = static_cast<int>(n);
    } else if (name == "panel-charset") {
      if (!SetPanelCharset(v.c_str()))
        return bad("--panel-charset " + v +
                   ": not a charset that iconv can convert to UTF-8 as 8-bit text (see iconv -l; "
                   "e.g. CP850 or ISO-8859-1)");
    }
  }
  o->modules = parsed.operands;
  return 0;
}

}  // namespace zodivev
