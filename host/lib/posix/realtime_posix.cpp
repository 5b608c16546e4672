// SPDX-License-Identifier: Apache-2.0
// zodivev run --realtime on Linux: SCHED_FIFO for the threads that use a
// module's port (the flood guard of their reads is realtime.cpp's).
//
// The host knows a module only by its interface, so it cannot name the
// module's threads; but the threads whose timing the panel sees are exactly
// the ones that use the module's port: the receive thread reads it (and
// writes the ACKs and the poll ENQ), the watchdog writes the wake-up
// telegrams. So the port raises a thread at its first Read or Write, and
// the module needs to know nothing of scheduling. The port worker, which
// only opens the port, and the threads that serve the pipe stay at normal
// priority, as do the host's own threads.
//
// What a raised thread starts runs at normal priority: the platform layer
// starts threads at SCHED_OTHER explicitly, and a child process through
// chrt --other, which lowers it right after the spawn's first exec. The
// raised thread carries no SCHED_RESET_ON_FORK, which would lower the child
// in the clone already: posix_spawn's caller waits for the child's exec,
// and a child at normal priority on a busy machine waits tens of
// milliseconds for a CPU (the frame's ACK 27 ms late at the 99th
// percentile here, with one busy loop per core).
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "host/lib/clock.h"
#include "host/lib/realtime.h"
#include "host/lib/status_lines.h"

namespace zodivev {
namespace {

// The priority to raise threads to; 0: real-time priority is not in use.
std::atomic<int> g_priority{0};
// 0: this thread has not used a port yet; 1: raised; -1: left as it was.
thread_local int t_raised = 0;

int RaiseCallingThread(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // On Linux pid 0 names the calling thread, not the whole process.
  return sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : errno;
}

// Whether the effective capabilities hold CAP_SYS_NICE (bit 23 of CapEff).
bool HasCapSysNice() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    return (caps >> 23) & 1ULL;
  }
  return false;
}

std::string LimitText(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

// Why sched_setscheduler refused `priority` with `err`, and what mends it.
std::string RefusedReason(int err, int priority) {
  const std::string p = std::to_string(priority);
  if (err == EINVAL) {
    return "priority " + p + " is outside this system's range for SCHED_FIFO (" +
           std::to_string(sched_get_priority_min(SCHED_FIFO)) + " to " +
           std::to_string(sched_get_priority_max(SCHED_FIFO)) + ")";
  }
  if (err != EPERM) return std::strerror(err);
  rlimit limit{};
  getrlimit(RLIMIT_RTPRIO, &limit);
  const bool capable = HasCapSysNice();
  const bool limitAllows =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(priority);
  if (!capable && !limitAllows) {
    return "not permitted: the host lacks CAP_SYS_NICE and its RLIMIT_RTPRIO is " +
           LimitText(limit.rlim_cur) + " (ulimit -r), below " + p +
           "; raise the limit (LimitRTPRIO=" + p +
           " in a systemd unit, rtprio in /etc/security/limits.conf) or grant the capability";
  }
  return std::string("not permitted, although ") +
         (capable ? "the host has CAP_SYS_NICE" : "RLIMIT_RTPRIO is " + LimitText(limit.rlim_cur)) +
         ": the system gives this process no real-time time (a container, a control group "
         "with cpu.rt_runtime_us 0) or a system-call filter refuses it (RestrictRealtime=yes "
         "in a systemd unit)";
}

}  // namespace

bool EnableRealtime(int priority, std::string* why) {
  // Tried on a thread of its own, so that the caller's scheduling stays as
  // it is.
  int err = 0;
  try {
    std::thread probe([&] { err = RaiseCallingThread(priority); });
    probe.join();
  } catch (const std::system_error& e) {
    err = e.code().value();
  }
  if (err != 0) {
    if (why != nullptr) *why = RefusedReason(err, priority);
    return false;
  }
  g_priority.store(priority);
  return true;
}

namespace realtime {

void OnPortUse(const std::string& module) {
  if (t_raised != 0) return;
  const int priority = g_priority.load(std::memory_order_relaxed);
  if (priority <= 0) {
    t_raised = -1;
    return;
  }
  const int err = RaiseCallingThread(priority);
  t_raised = err == 0 ? 1 : -1;
  if (err == 0) return;
  // The trial at the start succeeded, so this is rare (a limit lowered in
  // between); said once, not for each thread.
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    PrintStatus("zodivev", ("warning: real-time priority " + std::to_string(priority) +
                            " refused for a thread of " + (module.empty() ? "a module" : module) +
                            ": " + RefusedReason(err, priority) + "; it runs at normal priority")
                               .c_str());
  }
}

bool ThreadIsRealtime() { return t_raised == 1; }

}  // namespace realtime
}  // namespace zodivev
