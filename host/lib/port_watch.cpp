// SPDX-License-Identifier: Apache-2.0
// How each port fares, as its CCommPort sees it, and the fault of a port
// that no waiting mends: what zodivev run tells the service manager.
#include "host/lib/port_watch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "host/lib/clock.h"
#include "host/lib/port_state.h"
#include "platform/platform.h"

namespace zodivev {
namespace portwatch {
namespace {

constexpr char kAck = 0x06;

}  // namespace

namespace {

struct CRegistry {
  std::mutex lock;
  std::vector<CPortCourse*> ports;
};

// Never destroyed: a module's port lives to the end of the process.
CRegistry& Registry() {
  static CRegistry* registry = new CRegistry;
  return *registry;
}

struct CFault {
  std::mutex lock;
  std::condition_variable changed;
  bool failed = false;
  bool said = false;
  std::string message;
  void (*notify)() = nullptr;
  bool notified = false;
};

CFault& Fault() {
  static CFault* fault = new CFault;
  return *fault;
}

// Set on the thread whose Open failed for good, until its module speaks.
thread_local bool t_failedOpen = false;

}  // namespace

CPortCourse::CPortCourse(std::string module, std::string port)
    : module_(std::move(module)), port_(std::move(port)), lastProgressMs_(NowMs()) {
  CRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.ports.push_back(this);
}

CPortCourse::~CPortCourse() {
  CRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.ports.erase(std::remove(r.ports.begin(), r.ports.end(), this), r.ports.end());
}

void CPortCourse::Progress() {
  lastProgressMs_.store(NowMs(), std::memory_order_relaxed);
  waitEndMs_.store(0, std::memory_order_relaxed);
}

void CPortCourse::WaitsFor(int64_t ms) {
  waitEndMs_.store(NowMs() + std::max<int64_t>(0, ms), std::memory_order_relaxed);
}

void CPortCourse::Opened() {
  std::lock_guard<std::mutex> guard(lock_);
  open_ = true;
  waiting_.clear();
  tally_.Opened();
}

void CPortCourse::Waiting(const std::string& what) {
  std::lock_guard<std::mutex> guard(lock_);
  open_ = false;
  waiting_ = what;
  tally_.Waiting(what);
}

void CPortCourse::BytesRead(int count, bool waited) {
  if (count <= 0) return;
  tally_.Read(count);
  if (waited) frameEndUs_.store(platform::MonotonicNs() / 1000, std::memory_order_relaxed);
  lastReadMs_.store(NowMs(), std::memory_order_relaxed);
  readSinceAck_.store(true, std::memory_order_relaxed);
}

void CPortCourse::BytesWritten(const char* data, int count, int sent) {
  tally_.Written(sent);
  if (sent != count) return;
  // The link's ACK goes out as a byte of its own once a frame is handled;
  // a telegram's bytes that happen to be 0x06 come without anything read
  // before them, or with further bytes in the same write.
  if (count != 1 || data[0] != kAck) return;
  if (!readSinceAck_.exchange(false, std::memory_order_relaxed)) return;
  frames_.fetch_add(1, std::memory_order_relaxed);
  // Timed from the frame's last byte: the bytes a resend brought while the
  // frame was handled are taken, unwaited, just before its ACK, and must not
  // hide how late the ACK came.
  const int64_t frameEnd = frameEndUs_.exchange(0, std::memory_order_relaxed);
  if (frameEnd != 0) tally_.FrameAcked(platform::MonotonicNs() / 1000 - frameEnd);
  lastFrameTime_.store(static_cast<int64_t>(std::time(nullptr)), std::memory_order_relaxed);
}

CPortState CPortCourse::Snapshot(int64_t nowMs) {
  CPortState s;
  s.module = module_;
  s.port = port_;
  {
    std::lock_guard<std::mutex> guard(lock_);
    s.open = open_;
    s.waiting = waiting_;
  }
  s.frames = frames_.load(std::memory_order_relaxed);
  s.lastFrameTime = lastFrameTime_.load(std::memory_order_relaxed);
  const int64_t lastRead = lastReadMs_.load(std::memory_order_relaxed);
  s.msSinceRead = lastRead < 0 ? -1 : std::max<int64_t>(0, nowMs - lastRead);
  const int64_t alive = std::max(lastProgressMs_.load(std::memory_order_relaxed),
                                 waitEndMs_.load(std::memory_order_relaxed));
  s.msSinceProgress = std::max<int64_t>(0, nowMs - alive);
  s.msAliveFor = std::max<int64_t>(0, alive - nowMs);
  tally_.Fill(&s);
  return s;
}

std::string PortOfModule(const std::string& module) {
  CRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  std::string port;
  int found = 0;
  for (const CPortCourse* p : r.ports) {
    if (p->Module() != module) continue;
    if (found++ > 0 && p->Port() != port) return "";
    port = p->Port();
  }
  return port;
}

void FatalOpen(const std::string& message) {
  CFault& f = Fault();
  void (*notify)() = nullptr;
  {
    std::lock_guard<std::mutex> guard(f.lock);
    if (!f.failed) {
      f.failed = true;
      f.message = message;
      t_failedOpen = true;
    }
    if (f.notify != nullptr && !f.notified) {
      f.notified = true;
      notify = f.notify;
    }
  }
  if (notify != nullptr) notify();
}

void ModuleSpoke() {
  if (!t_failedOpen) return;
  t_failedOpen = false;
  CFault& f = Fault();
  std::lock_guard<std::mutex> guard(f.lock);
  f.said = true;
  f.changed.notify_all();
}

}  // namespace portwatch

std::vector<CPortState> PortStates() {
  portwatch::CRegistry& r = portwatch::Registry();
  const int64_t now = NowMs();
  std::vector<CPortState> states;
  std::lock_guard<std::mutex> guard(r.lock);
  for (portwatch::CPortCourse* p : r.ports) states.push_back(p->Snapshot(now));
  return states;
}

namespace {

std::string Span(int64_t ms) {
  const int64_t s = ms / 1000;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 2 * 3600) return std::to_string(s / 60) + " min";
  if (s < 2 * 86400) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

}  // namespace

std::string DescribePort(const CPortState& state) {
  std::string text = state.module.empty() ? state.port : state.module + " " + state.port;
  text += ": ";
  text += state.open ? std::string("open") : "waiting for " + state.waiting;
  text += ", " + std::to_string(state.frames) + (state.frames == 1 ? " event" : " events");
  if (state.lastFrameTime != 0) {
    // The time of day while it is today's; with the date once it is older.
    std::time_t when = static_cast<std::time_t>(state.lastFrameTime);
    std::time_t now = std::time(nullptr);
    std::tm at{}, today{};
    char shown[32] = "";
    if (localtime_r(&when, &at) != nullptr && localtime_r(&now, &today) != nullptr) {
      const bool sameDay = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
      std::strftime(shown, sizeof shown, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &at);
    }
    text += std::string(", last ") + shown;
  }
  if (state.msSinceRead < 0)
    text += ", panel silent since start";
  else if (state.msSinceRead <= kPanelQuietMs)
    text += ", panel polling";
  else
    text += ", panel silent for " + Span(state.msSinceRead);
  return text;
}

void SetPortFaultNotifier(void (*notify)()) {
  portwatch::CFault& f = portwatch::Fault();
  bool now = false;
  {
    std::lock_guard<std::mutex> guard(f.lock);
    f.notify = notify;
    f.notified = f.failed && notify != nullptr;
    now = f.notified;
  }
  if (now) notify();
}

bool PortFault(std::string* message, int saidMs) {
  portwatch::CFault& f = portwatch::Fault();
  std::unique_lock<std::mutex> guard(f.lock);
  if (!f.failed) return false;
  f.changed.wait_for(guard, std::chrono::milliseconds(std::max(0, saidMs)), [&] { return f.said; });
  if (message != nullptr) *message = f.message;
  return true;
}

}  // namespace zodivev
