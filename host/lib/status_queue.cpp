// SPDX-License-Identifier: Apache-2.0
// The bounded line queue between the threads that report status and the one
// thread that writes it out, so that a stdout nobody reads never holds up a
// caller (the receive thread that owes the panel its ACK, above all).
#include "host/lib/status_queue.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zodivev {

struct CStatusQueue::CState {
  std::mutex lock;
  std::condition_variable wakeWriter;  // a line came, or the end
  std::condition_variable progressed;  // a line was written, or the queue ran dry
  std::deque<std::string> lines;
  size_t capacity = 1;
  Sink sink;
  DroppedLine droppedLine;
  uint64_t dropped = 0;     // dropped since the count was last said
  uint64_t droppedAll = 0;  // dropped in all, for Dropped()
  uint64_t written = 0;     // lines the sink took or refused, for Flush's progress
  bool writing = false;     // the writer holds a line outside the lock
  bool lastTaken = true;    // whether the sink took the last line it was given
  bool stop = false;
  std::thread writer;

  bool Idle() const { return lines.empty() && !writing && (dropped == 0 || !lastTaken); }

  void WriterLoop() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      // The count is said once the lines before it are out and the sink
      // takes lines again; a sink that refused the last one is not asked to
      // take the count until another line comes.
      wakeWriter.wait(guard, [&] { return stop || !lines.empty() || (dropped > 0 && lastTaken); });
      if (lines.empty() && (dropped == 0 || !lastTaken)) return;  // stop, nothing left
      std::string line;
      bool isCount = lines.empty();
      uint64_t countSaid = 0;
      if (isCount) {
        // Taken out of the count now, not once it is written: a Push while
        // the sink holds this line must not say the same lines again.
        countSaid = dropped;
        dropped = 0;
        line = droppedLine(countSaid);
      } else {
        line = std::move(lines.front());
        lines.pop_front();
      }
      writing = true;
      guard.unlock();
      bool taken = sink(line);
      guard.lock();
      writing = false;
      lastTaken = taken;
      ++written;
      if (isCount && !taken) {
        dropped += countSaid;  // not said after all: it goes with the next line
      } else if (!isCount && !taken) {
        // Not taken by the output is as lost as not queued.
        ++dropped;
        ++droppedAll;
      }
      progressed.notify_all();
    }
  }
};

CStatusQueue::CStatusQueue(size_t capacity, Sink sink, DroppedLine droppedLine)
    : state_(std::make_unique<CState>()) {
  state_->capacity = capacity > 0 ? capacity : 1;
  state_->sink = std::move(sink);
  state_->droppedLine = std::move(droppedLine);
  state_->writer = std::thread([state = state_.get()] { state->WriterLoop(); });
}

CStatusQueue::~CStatusQueue() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->stop = true;
  }
  state_->wakeWriter.notify_one();
  state_->writer.join();
}

bool CStatusQueue::Push(std::string line) {
  CState& s = *state_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.lines.size() >= s.capacity) {
      // The newest line goes: the lines kept stay in their order, and the
      // count said later stands where the gap is.
      ++s.dropped;
      ++s.droppedAll;
      return false;
    }
    // A count still unsaid goes before this line, so that it stands where
    // the gap is; it may take one place beyond the capacity.
    if (s.dropped > 0) {
      s.lines.push_back(s.droppedLine(s.dropped));
      s.dropped = 0;
    }
    s.lines.push_back(std::move(line));
  }
  s.wakeWriter.notify_one();
  return true;
}

bool CStatusQueue::Flush(int stallMs, int totalMs) {
  CState& s = *state_;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(totalMs);
  std::unique_lock<std::mutex> guard(s.lock);
  while (!s.Idle()) {
    uint64_t before = s.written;
    Clock::time_point stallEnd = Clock::now() + std::chrono::milliseconds(stallMs);
    if (!s.progressed.wait_until(guard, stallEnd < end ? stallEnd : end,
                                 [&] { return s.Idle() || s.written != before; }))
      return false;
    if (!s.Idle() && Clock::now() >= end) return false;
  }
  return true;
}

uint64_t CStatusQueue::Dropped() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->droppedAll;
}

}  // namespace zodivev
