// SPDX-License-Identifier: Apache-2.0
// The options that `run` and `check` share, so that a service's options can be
// checked exactly as they are.
#pragma once

#include <cstddef>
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
};

// Parses the options of `command` ("run" or "check") into `o`. --port-map and
// --panel-charset take effect in the host library at once. Returns 0 to go
// on, 1 when --help was shown, 2 for bad usage (already explained on stderr).
int ParseRunOptions(const char* command, const std::vector<std::string>& args, CRunOptions* o);

}  // namespace zodivev
