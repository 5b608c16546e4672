// SPDX-License-Identifier: Apache-2.0
// panel-sim's reading of a line trace (zodivev run --trace): the panel's
// side of it, the '<' lines, as steps that keep their times, so that a
// replay sends what the panel sent with the gaps it left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/panel-sim/script.h"

namespace panelsim {

// One line of a trace: "2026-12-24T10:31:02.123456+01:00 ORVALDIX < 02 1f".
struct CTraceLine {
  int64_t unixMicros = 0;
  std::string module;
  char direction = 0;  // '<' from the panel, '>' to the panel
  std::vector<uint8_t> bytes;
};
// false when `line` is no trace line (a comment, a day log's line, ...).
bool ParseTraceLine(const std::string& line, CTraceLine* out);

// Whether `text` is a trace rather than a day log: it holds a trace line.
bool IsTrace(const std::string& text);

struct CTraceReplay {
  std::vector<CStep> steps;          // each with atUs set, from 0 on
  std::vector<std::string> modules;  // the modules the trace names, in their order
  uint64_t dropped = 0;              // lines the host dropped ("N trace lines dropped")
  int starts = 0;                    // runs of the host in the file
};
// The '<' bursts of `module` (empty: the trace's only module) as steps:
// bytes from STX on up to DATL + 2 of them are a frame (waiting for its
// ACK), also across bursts, unless the line fell silent for longer than a
// receive loop waits within a frame; every other run of bytes of a burst is
// sent as it is. Each step's atUs is its first burst's time after the
// first burst's; the gap across a new start of the host (its header line)
// counts as none. false with the reason in `error` when the trace holds no
// bursts of the panel's, or more than one module and none was chosen.
bool ParseTraceReplay(const std::string& text, const std::string& fileName,
                      const std::string& module, CTraceReplay* out, std::string* error);

}  // namespace panelsim
