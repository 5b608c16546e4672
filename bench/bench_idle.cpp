// SPDX-License-Identifier: Apache-2.0
// What a silent line costs: the real host with 1 and with 16 modules (copies
// of the real module, each on a pseudo-terminal of its own, default
// settings: the watchdog ticking, a poll ENQ every 2 s), nothing arriving.
// Over ORVALDIX_BENCH_IDLE_S seconds (default 20) it counts the host's
// wake-ups (the voluntary context switches of all its threads, from
// /proc/<pid>/task/*/status; the preemptions beside them) and its CPU time
// (the threads' schedstat).
//
//   build/bench/bench_idle --benchmark_counters_tabular=true
//
// The protocol's minimum is one wake-up per poll ENQ per module (one every
// EnqIntervalSec, 2 s: 0.5 a second) plus one per byte received (none
// here); the goal is within twice that, and CPU under 0.05 % of a core per
// module. The watchdog's ticks, the host's looks at its ports and the
// working folder wake nothing while nothing is due.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/support.h"

namespace {

int IdleSeconds() {
  const char* v = std::getenv("ORVALDIX_BENCH_IDLE_S");
  int s = v != nullptr ? std::atoi(v) : 0;
  return s > 0 ? s : 20;
}

// The voluntary context switches of all the host's threads (each a sleep
// or wait that ended; `key` "nonvoluntary_ctxt_switches:" counts the
// preemptions by other work instead).
long long Switches(pid_t pid, const char* key) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long long sum = 0;
  for (const std::string& task : testsupport::CScratchDir::ListPath(tasks)) {
    const std::string status = testsupport::ReadProcFile(tasks + "/" + task + "/status");
    size_t at = status.find(std::string("\n") + key);
    if (at != std::string::npos) sum += std::atoll(status.c_str() + at + 1 + std::strlen(key));
  }
  return sum;
}

// CPU time of the host's threads in nanoseconds (the scheduler's own count).
long long CpuNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long long sum = 0;
  for (const std::string& task : testsupport::CScratchDir::ListPath(tasks))
    sum += std::atoll(testsupport::ReadProcFile(tasks + "/" + task + "/schedstat").c_str());
  return sum;
}

// A working folder of `modules` copies of the module, each on a
// pseudo-terminal of its own whose slave is held until the link is up: the
// host's command line.
std::vector<std::string> SiteOf(int modules, const testsupport::CScratchDir& dir,
                                std::vector<std::unique_ptr<testsupport::CPtyPair>>* ptys) {
  std::vector<std::string> argv{testsupport::HostPath(), "run", "--workdir", dir.path()};
  std::vector<std::string> files;
  dir.MakeDir("LOG");
  for (int m = 0; m < modules; ++m) {
    const std::string name = m == 0 ? "ORVALDIX" : "ORV" + std::to_string(m);
    std::filesystem::copy_file(testsupport::ModulePath(), dir.File(name + ".so"));
    const std::string port = "COM" + std::to_string(m + 2);
    dir.Write(name + ".INI", "[Config]\nPort=" + port + "\n");
    dir.Write(name + ".BAT", "#!/bin/sh\n", 0755);
    ptys->push_back(std::make_unique<testsupport::CPtyPair>());
    ptys->back()->HoldSlave();
    argv.push_back("--port-map");
    argv.push_back(port + "=" + ptys->back()->slavePath());
    files.push_back(dir.File(name + ".so"));
  }
  dir.Write("kjarun.cmd", "#!/bin/sh\n", 0755);
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
}

// Waits for every module's link up, its greeting sent; false, said on
// `state`, when one does not come up.
bool LinksUp(testsupport::CChild& host, int modules, benchmark::State& state) {
  for (int m = 0; m < modules; ++m) {
    if (host.WaitForLine("Waiting for incoming data", 60000, 0) < 0) {
      state.SkipWithError("the link did not come up");
      return false;
    }
  }
  auto up = [&] {
    int n = 0;
    for (const std::string& line : host.Lines())
      if (line.find("Waiting for incoming data") != std::string::npos) ++n;
    return n >= modules;
  };
  if (!testsupport::WaitUntil(up)) {
    state.SkipWithError("not every link came up");
    return false;
  }
  return true;
}

void BM_SilentLineWakeUps(benchmark::State& state) {
  const int modules = static_cast<int>(state.range(0));
  testsupport::CScratchDir dir;
  std::vector<std::unique_ptr<testsupport::CPtyPair>> ptys;
  testsupport::CChild host(SiteOf(modules, dir, &ptys));
  // Every module's link up, its greeting sent: then the line falls silent.
  if (!LinksUp(host, modules, state)) return;
  for (auto& pty : ptys) pty->ReleaseSlave();
  sleep(2);  // the start's own work done
  const int seconds = IdleSeconds();
  double perSecond = 0, preemptedPerSecond = 0, cpuPercent = 0;
  constexpr char kVoluntary[] = "voluntary_ctxt_switches:";
  constexpr char kPreempted[] = "nonvoluntary_ctxt_switches:";
  for (auto _ : state) {
    const long long w0 = Switches(host.pid(), kVoluntary), p0 = Switches(host.pid(), kPreempted);
    const long long c0 = CpuNs(host.pid()), t0 = platform::MonotonicNs();
    sleep(static_cast<unsigned>(seconds));
    const long long w1 = Switches(host.pid(), kVoluntary), p1 = Switches(host.pid(), kPreempted);
    const long long c1 = CpuNs(host.pid()), t1 = platform::MonotonicNs();
    const double wall = static_cast<double>(t1 - t0) / 1e9;
    perSecond = static_cast<double>(w1 - w0) / wall;
    preemptedPerSecond = static_cast<double>(p1 - p0) / wall;
    cpuPercent = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0);
  }
  // Drain what the host sent (poll ENQs), so the pty never fills.
  for (auto& pty : ptys) pty->ReadFor(10);
  state.counters["wakeups_per_s"] = perSecond;
  state.counters["preempted_per_s"] = preemptedPerSecond;
  // One poll ENQ every EnqIntervalSec (the default, 2 s) per module.
  constexpr double kPollsPerSecond = 1.0 / 2;
  state.counters["minimum_per_s"] = modules * kPollsPerSecond;
  state.counters["times_minimum"] = perSecond / (modules * kPollsPerSecond);
  state.counters["cpu_percent"] = cpuPercent;
  state.counters["cpu_percent_per_module"] = cpuPercent / modules;
}
BENCHMARK(BM_SilentLineWakeUps)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
