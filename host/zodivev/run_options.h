// SPDX-License-Identifier: Apache-2.0
// The options that `run` and `check` share, so that a service's options can be
// checked exactly as they are.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "host/lib/line_trace.h"
#include "host/lib/status_lines.h"

namespace zodivev {

struct CRunOptions {
  std::string workdir = ".";
  std::string windowsDir;
  std::string runDir;
  std::string statusFormat = "text";              // text or json
  size_t statusQueue = kDefaultStatusQueueLines;  // lines that wait for a slow stdout
  std::string trace;  // --trace: the line trace's file, "-" for stderr, empty for none
  size_t traceQueue = kDefaultTraceQueueLines;  // trace lines that wait for a slow output
  // --status-socket: the status socket's path; "" turns it off. Not given:
  // <run dir>/zodivev.status.
  std::string statusSocket;
  bool statusSocketGiven = false;
  int realtime = 0;  // --realtime: the priority of the line's threads, 0 for none
  std::vector<std::string> modules;
  std::vector<std::string> mapped;  // the names given to --port-map
  // Each name's --port-map as given, under the name in upper case: a port
  // name matches in any case, so COM2 and com2 are one port.
  std::map<std::string, std::string> mapsGiven;
};

// Parses the options of `command` ("run" or "check") into `o`. --port-map and
// --panel-charset take effect in the host library at once. Returns 0 to go
// on, 1 when --help was shown, 2 for bad usage (already explained on stderr).
int ParseRunOptions(const char* command, const std::vector<std::string>& args, CRunOptions* o);

// The option lines of run's usage, made from the options' table.
std::string RunOptionsHelp();

// Sets the panel's charset for the status lines (SetPanelCharset): "", or
// the complaint about `name` as a --panel-charset (run's, check's and the
// plug-in tool's decode).
std::string PanelCharsetRefusal(const std::string& name);

}  // namespace zodivev
