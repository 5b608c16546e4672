// SPDX-License-Identifier: Apache-2.0
// Inside the host library: the trace of what each port reads from and
// writes to its line (zodivev run --trace), fed by the platform's CCommPort
// and written by a thread of its own, so that the link never waits for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zodivev {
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
