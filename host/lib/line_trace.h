// SPDX-License-Identifier: Apache-2.0
// The line trace: what each port reads from and writes to its line
// (zodivev run --trace), fed by the platform's CCommPort and written by a
// thread of its own, so that the link never waits for it. The program starts
// it; the rest is inside the host library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frame/host/host_api.h"

namespace zodivev {

// ---- For the program ---------------------------------------------------------
//
// zodivev run --trace FILE: every burst that each module's port reads from
// or writes to its line, one text line each (FormatLine below), appended to
// FILE ("-": stderr). The lines go through a queue of `capacity` lines to a
// writer thread of their own: a trace output that takes nothing (a pipe
// nobody reads, a FIFO without reader, a full disk) never holds up a port.
// Lines that find the queue full, or that the output refuses, are dropped
// and counted; once the output takes lines again the count is written into
// the trace where the gap is and said as a status line. Call once, from the
// main thread, before the modules start. false, with the reason in `error`,
// when FILE cannot be written.
ZODIVEV_API bool StartLineTrace(const std::string& path, size_t capacity, std::string* error);
// Waits until the queued trace lines are written, as FlushStatus does.
ZODIVEV_API bool FlushLineTrace(int stallMs = 1000, int totalMs = 5000);
// About 100 KB of queue for the usual bursts of a few bytes, and a few MB
// at worst (lines of a 1,024-byte read), for a writer that falls behind by
// some seconds of a busy line.
constexpr size_t kDefaultTraceQueueLines = 4096;

// ---- Inside the host library -------------------------------------------------

namespace linetrace {

// The direction of a burst, as the trace line shows it.
enum class Direction : char { kFromPanel = '<', kToPanel = '>' };

// One burst: the bytes of one read from the device, or of one Write call.
// Stamped now; queued whole or dropped and counted, never waited for. Any
// thread.
void Burst(const std::string& module, Direction direction, const char* data, size_t size);

// "2026-12-24T10:31:02.123456+01:00 ORVALDIX < 02 1f 00": local time with
// its offset from UTC, microseconds, the module ("?" when not known; blanks
// as '_'), the direction, each byte as two lower-case hex digits.
std::string FormatLine(int64_t unixMicros, const std::string& module, Direction direction,
                       const char* data, size_t size);
// The time stamp alone, as FormatLine writes it.
std::string FormatStamp(int64_t unixMicros);

// Where the trace goes: each platform's own.
class CTraceOutput {
 public:
  virtual ~CTraceOutput() = default;
  // Writes one whole line; true when the output took it. On the writer
  // thread only; may block for as long as the output takes nothing.
  virtual bool Write(const std::string& line) = 0;
  // Why the last Write failed, for the status line.
  virtual std::string LastError() const = 0;
};

// Opens `path` for appending ("-": stderr), creating a missing file. A FIFO
// that nobody reads yet is opened by the first Write, so that the start
// never waits for its reader. nullptr, with the reason in `error`, when
// the path cannot be written.
std::unique_ptr<CTraceOutput> OpenTraceOutput(const std::string& path, std::string* error);

}  // namespace linetrace
}  // namespace zodivev
