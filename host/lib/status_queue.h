// SPDX-License-Identifier: Apache-2.0
// A bounded queue of whole lines to one writer thread of its own: what the
// status lines and the line trace run on, so that an output that takes
// nothing costs lines, never a caller's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frame/host/host_api.h"

namespace zodivev {

// What StartStatusWriter runs on stdout. `sink` writes one line and returns
// whether the output took it (a line not taken counts as dropped); it runs
// on the writer thread only, never under the queue's lock. `droppedLine`
// makes the line that says how many were dropped. Push takes any thread and
// never waits for the sink.
class ZODIVEV_API CStatusQueue {
 public:
  using Sink = std::function<bool(const std::string& line)>;
  using DroppedLine = std::function<std::string(uint64_t dropped)>;
  CStatusQueue(size_t capacity, Sink sink, DroppedLine droppedLine);
  // Writes what is queued, then ends the writer: waits for the sink to
  // return.
  ~CStatusQueue();
  CStatusQueue(const CStatusQueue&) = delete;
  CStatusQueue& operator=(const CStatusQueue&) = delete;

  // Queues `line`; false when the queue was full and the line was dropped.
  bool Push(std::string line);
  // As FlushStatus, for this queue: waits until the queued lines are
  // written, giving up once the sink has taken nothing for `stallMs`, or
  // after `totalMs` in all. true when every line is out.
  bool Flush(int stallMs, int totalMs);
  // Lines dropped since the start, whether said yet or not.
  uint64_t Dropped() const;

 private:
  struct CState;
  std::unique_ptr<CState> state_;
};

}  // namespace zodivev
