// SPDX-License-Identifier: Apache-2.0
// Inside the host library: what the host knows of each module and its port
// without knowing the module's protocol, kept for the status socket
// (zodivev status). Counted where the host already sees things happen (the
// port's reads, writes and opens, the module's status lines, the queues'
// drops); each count is an atomic or a short step under one small lock, and
// nothing grows with the history.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace zodivev {

struct CPortState;

namespace hoststatus {

// Wall-clock time in microseconds since the epoch.
int64_t NowUnixMicros();

// One port's tally, kept by its CPortCourse. Any thread.
class CPortTally {
 public:
  // The device the port name resolved to.
  void Device(const std::string& device);
  // The device is open; a later open after a loss counts as a reopen.
  void Opened();
  // Not open, and waiting for what `reason` says.
  void Waiting(const std::string& reason);
  // Not open, and no waiting mends it.
  void Failed(const std::string& reason);
  void Read(int count);
  void Written(int count);

  // Fills the tally's part of `state`.
  void Fill(CPortState* state);

 private:
  std::atomic<uint64_t> bytesRead_{0};
  std::atomic<uint64_t> bytesWritten_{0};
  std::atomic<int64_t> lastReadUs_{0};
  std::atomic<int64_t> lastWrittenUs_{0};
  std::mutex lock_;  // guards the rest; held for a copy at most
  std::string device_;
  std::string state_ = "closed";
  std::string reason_;
  int64_t sinceUs_ = NowUnixMicros();
  bool everOpen_ = false;
  uint64_t reopens_ = 0;
};

// ---- Per module ---------------------------------------------------------------

// The module `name` was loaded from `file` (absolute).
void ModuleFile(const std::string& name, const std::string& file);
// A status line the module showed: kept as its last, and counted when it
// reports a hand-off or the watchdog's alarm.
void ModuleLine(const std::string& name, const char* text);
// A status line of `source` that found the status queue full.
void StatusDropped(const std::string& source);
// A trace line of `module` that found the trace queue full.
void TraceDropped(const std::string& module);

// The host's own: version as it says it, and its working directory. The
// start time is that of the call. Once, before the status socket opens.
void HostStarted(const std::string& version, const std::string& workdir);

// How a module's status line counts for its hand-offs.
enum class LineKind { kOther, kHandoffNotStarted, kHandoffFailed, kHandoffKilled, kWatchdogAlarm };
LineKind KindOfLine(const char* text);

// The status document (schema 1): what the status socket answers, with its
// line end. A port counts as polled while a byte came within kPanelQuietMs.
std::string StatusDocument();

}  // namespace hoststatus
}  // namespace zodivev
