// SPDX-License-Identifier: Apache-2.0
// Inside the host library: what the host knows of each module and its port
// without knowing the module's protocol, kept for the status socket
// (zodivev status). Counted where the host already sees things happen (the
// port's reads, writes and opens, the module's status lines, the queues'
// drops); each count is an atomic or a short step under one small lock, and
// nothing grows with the history.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace zodivev {

struct CPortState;

namespace hoststatus {

// Wall-clock time in microseconds since the epoch.
int64_t NowUnixMicros();

// The frame-to-ACK time as the port sees it, from the last byte a frame's
// read waited for to the lone ACK written after it: the bounds of the
// histogram's buckets in milliseconds (the last bucket has none), and the
// time beyond which an ACK counts as late. The link pauses 20 ms before each
// ACK, so the first buckets are where a healthy host stays; a panel sends
// the frame again once its own ACK time-out passes.
constexpr int64_t kFrameAckBoundsMs[] = {25, 30, 35, 50, 100, 250, 500, 1000, 2500};
constexpr size_t kFrameAckBuckets = sizeof kFrameAckBoundsMs / sizeof kFrameAckBoundsMs[0] + 1;
constexpr int64_t kAckLateMs = 1000;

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
  // A frame's ACK went out `micros` after the frame's last byte came.
  void FrameAcked(int64_t micros);

  // Fills the tally's part of `state`.
  void Fill(CPortState* state);

 private:
  std::atomic<uint64_t> bytesRead_{0};
  std::atomic<uint64_t> bytesWritten_{0};
  std::atomic<int64_t> lastReadUs_{0};
  std::atomic<int64_t> lastWrittenUs_{0};
  std::atomic<uint64_t> ackBuckets_[kFrameAckBuckets] = {};  // each its own, not cumulative
  std::atomic<uint64_t> ackSumUs_{0};
  std::atomic<uint64_t> acksLate_{0};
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
// reports a hand-off, the watchdog's alarm, frames not stored or the
// panel's resends.
void ModuleLine(const std::string& name, const char* text);
// A status line of `source` that found the status queue full.
void StatusDropped(const std::string& source);
// A trace line of `module` that found the trace queue full.
void TraceDropped(const std::string& module);

// The host's own: version as it says it, and its working directory. The
// start time is that of the call. Once, before the status socket opens.
void HostStarted(const std::string& version, const std::string& workdir);

// What a module's status line reports, told by its words alone: the host
// counts hand-offs, refusals and resends by them, and files the line in the
// journal by them.
enum class LineKind {
  kOther,
  kEvent,              // "22.12 19:03  Mgrp:12 Alr:8000 Msg:..."
  kHandoffNotStarted,  // "cannot start ..."
  kHandoffFailed,      // "... ended with exit code N ..."
  kHandoffKilled,      // "... was killed by signal N ..."
  kWatchdogAlarm,      // "No WatchDog received ..."
  kNotStored,          // "not acknowledged: cannot write ..."
  kStoredAgain,        // "events are stored and acknowledged again, after N not acknowledged"
  kResend,             // "the panel sent the event just stored again ..."
  kPortState,          // "Cannot open COM2.", the host's own lines on a port
};
LineKind KindOfLine(const char* text);
// The alarm key that an event line (kEvent: "Alr:8000"), a hand-off's line
// ("(key 8000, event ...)") or a refusal ("(key 8000)") names; false when
// its words name none.
bool KeyOfLine(const char* text, long long* key);
// The frames a refusal's line stands for: 1, and the N of its "(N more not
// acknowledged since this was last said)"; and the N of "after N not
// acknowledged" and of "(N such resends so far)". 0 for any other line.
uint64_t RefusalsSaid(const char* text);
uint64_t RefusalsInAll(const char* text);
uint64_t ResendsSoFar(const char* text);

// The status document (schema 1): what the status socket answers, with its
// line end. A port counts as polled while a byte came within kPanelQuietMs.
std::string StatusDocument();

}  // namespace hoststatus
}  // namespace zodivev
