// SPDX-License-Identifier: Apache-2.0
// The line trace: one text line per burst a port reads or writes, through a
// bounded queue to a writer thread of its own (the status lines' queue), so
// that a slow or stalled trace output costs trace lines, never the panel
// its ACK.
#include "host/lib/line_trace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "host/lib/host_status.h"
#include "host/lib/status_lines.h"
#include "host/lib/status_queue.h"

namespace zodivev {
namespace linetrace {
namespace {

// Starts the line that CStatusQueue makes for a count of dropped lines, so
// that the writer can tell it from a burst's line (which never starts with
// a control byte) and say it as a status line too.
constexpr char kCountMark = '\x01';

int64_t NowUnixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CTrace {
 public:
  CTrace(std::string path, std::unique_ptr<CTraceOutput> output, size_t capacity)
      : path_(std::move(path)),
        output_(std::move(output)),
        queue_(
            capacity, [this](const std::string& line) { return WriteLine(line); },
            [](uint64_t dropped) { return kCountMark + std::to_string(dropped); }) {}

  bool Push(std::string line) { return queue_.Push(std::move(line)); }
  bool Flush(int stallMs, int totalMs) { return queue_.Flush(stallMs, totalMs); }

 private:
  // On the writer thread only.
  bool WriteLine(const std::string& line) {
    const bool isCount = !line.empty() && line[0] == kCountMark;
    const std::string count = isCount ? line.substr(1) : std::string();
    const bool taken =
        output_->Write(isCount ? "# " + FormatStamp(NowUnixMicros()) + " " + count +
                                     " trace lines dropped here: the trace output fell behind\n"
                               : line);
    if (!taken && !failing_) {
      failing_ = true;
      PrintStatus("zodivev", ("warning: the line trace cannot write to " + path_ + ": " +
                              output_->LastError() +
                              "; its lines are dropped and counted until it takes them again")
                                 .c_str());
    } else if (taken) {
      failing_ = false;
      if (isCount)
        PrintStatus("zodivev", ("warning: " + count + " trace lines dropped: the trace output " +
                                path_ + " fell behind")
                                   .c_str());
    }
    return taken;
  }

  const std::string path_;
  std::unique_ptr<CTraceOutput> output_;
  bool failing_ = false;  // writer thread only
  CStatusQueue queue_;    // last: its writer uses the members above
};

// Set once by StartLineTrace and never destroyed: the ports may report
// until the process ends.
std::atomic<CTrace*> g_trace{nullptr};

void AppendHex(std::string* out, const char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    out->push_back(' ');
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 0x0F]);
  }
}

}  // namespace

std::string FormatStamp(int64_t unixMicros) {
  int64_t seconds = unixMicros / 1000000, micros = unixMicros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  // The offset makes the stamps comparable across a change of daylight
  // saving time, which a replay of the gaps relies on.
  const long offset = local.tm_gmtoff;
  const long absOffset = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(micros), offset < 0 ? '-' : '+',
                absOffset / 3600, absOffset % 3600 / 60);
  return buf;
}

std::string FormatLine(int64_t unixMicros, const std::string& module, Direction direction,
                       const char* data, size_t size) {
  std::string line = FormatStamp(unixMicros);
  line.reserve(line.size() + module.size() + 4 + 3 * size + 1);
  line.push_back(' ');
  if (module.empty()) line.push_back('?');
  // A blank would split the module's field.
  for (char c : module) line.push_back(c == ' ' || c == '\t' ? '_' : c);
  line.push_back(' ');
  line.push_back(static_cast<char>(direction));
  AppendHex(&line, data, size);
  line.push_back('\n');
  return line;
}

void Burst(const std::string& module, Direction direction, const char* data, size_t size) {
  CTrace* trace = g_trace.load(std::memory_order_acquire);
  if (trace == nullptr || data == nullptr || size == 0) return;
  if (!trace->Push(FormatLine(NowUnixMicros(), module, direction, data, size)))
    hoststatus::TraceDropped(module);
}

}  // namespace linetrace

bool StartLineTrace(const std::string& path, size_t capacity, std::string* error) {
  if (linetrace::g_trace.load() != nullptr) return true;
  std::unique_ptr<linetrace::CTraceOutput> output = linetrace::OpenTraceOutput(path, error);
  if (output == nullptr) return false;
  try {
    auto* trace = new linetrace::CTrace(path == "-" ? "stderr" : path, std::move(output),
                                        capacity > 0 ? capacity : 1);
    trace->Push("# zodivev line trace, started " +
                linetrace::FormatStamp(linetrace::NowUnixMicros()) +
                ": time, module, '<' from the panel or '>' to the panel, the bytes of one read "
                "or write in hex\n");
    linetrace::g_trace.store(trace, std::memory_order_release);
  } catch (const std::exception& e) {
    *error = std::string("no thread for the trace's writer: ") + e.what();
    return false;
  }
  return true;
}

bool FlushLineTrace(int stallMs, int totalMs) {
  linetrace::CTrace* trace = linetrace::g_trace.load(std::memory_order_acquire);
  return trace == nullptr || trace->Flush(stallMs, totalMs);
}

}  // namespace zodivev
