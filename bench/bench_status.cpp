// SPDX-License-Identifier: Apache-2.0
// What the status socket costs: the real host with two copies of the real
// module on two pseudo-terminals, this program acting as both panels.
//   Turnaround while asked: last byte of a frame to its ACK on both links,
//   in blocks of 50 frames that alternate between no client and a client
//   that asks the status socket again and again (flat out, or every 100 ms),
//   so that both halves see the same load; and what one request takes the
//   client and the host.
//   Idle wake-ups: the context switches of all the host's threads on two
//   silent lines over 10 s, with the status socket and without it (and,
//   with ORVALDIX_BENCH_HOST, of another build's host).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CPtyPair;
using testsupport::CScratchDir;

// No watchdog, no poll ENQ, no log: the line carries only what is sent.
std::string Settings(const std::string& port) {
  return "[Config]\nPort=" + port +
         "\nEnqIntervalSec=1\nWriteToLog=0\n[WatchDog]\nWatchDogActive=0\n";
}

double ExchangeOn(const CPtyPair& pty, const std::string& frame) {
  pty.Write(frame);
  int64_t sent = platform::MonotonicNs() / 1000;
  std::string ack = pty.ReadExactly(1, 3000);
  return ack == "\x06" ? (platform::MonotonicNs() / 1000 - sent) / 1000.0 : -1;
}

// One request as zodivev status makes it; the document's size, 0 for none.
size_t Ask(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  size_t got = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, "status\n", 7, MSG_NOSIGNAL) == 7) {
    char buf[16384];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
  }
  close(fd);
  return got;
}

// ORVALDIX_BENCH_HOST and ORVALDIX_BENCH_MODULE run another build's host
// and module (an earlier one, for a comparison of its idle wake-ups: give
// it only the benchmark's argument 1, which names no option of this build).
std::string FromEnv(const char* name, const std::string& otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : otherwise;
}

struct CTwoLinks {
  explicit CTwoLinks(bool statusSocket) {
    dir.MakeDir("LOG");
    std::vector<std::string> argv{FromEnv("ORVALDIX_BENCH_HOST", testsupport::HostPath()), "run",
                                  "--workdir", dir.path()};
    if (!statusSocket) {
      argv.push_back("--status-socket");
      argv.push_back("");
    }
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
      const std::string name = i == 0 ? "ALPHA" : "BETA";
      const std::string port = "COM" + std::to_string(2 + i);
      dir.Write(name + ".INI", Settings(port));
      dir.Write(name + ".BAT", "#!/bin/sh\n", 0755);
      files.push_back(dir.File(name + ".so"));
      const std::string module = FromEnv("ORVALDIX_BENCH_MODULE", testsupport::ModulePath());
      if (std::system(("cp '" + module + "' '" + files.back() + "'").c_str()) != 0) ok = false;
      argv.push_back("--port-map");
      argv.push_back(port + "=" + ptys[i].slavePath());
    }
    argv.insert(argv.end(), files.begin(), files.end());
    host = std::make_unique<CChild>(argv);
    ok = ok && host->WaitForLine("BETA: Waiting for incoming data", 60000) >= 0 &&
         host->WaitForLine("ALPHA: Waiting for incoming data", 60000) >= 0;
    for (CPtyPair& p : ptys) {
      p.ReadFor(300);  // the greeting
      p.ReleaseSlave();
    }
    frame = testsupport::Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", "OG Nord");
  }
  std::string Socket() const { return dir.File("zodivev.status"); }
  // CPU time of the host's threads in nanoseconds.
  int64_t CpuNs() const {
    const std::string tasks = "/proc/" + std::to_string(host->pid()) + "/task";
    int64_t sum = 0;
    for (const std::string& task : CScratchDir::ListPath(tasks))
      sum += std::atoll(testsupport::ReadProcFile(tasks + "/" + task + "/schedstat").c_str());
    return sum;
  }
  // Context switches of all the host's threads: each is a wake-up.
  long Switches() const {
    const std::string tasks = "/proc/" + std::to_string(host->pid()) + "/task";
    long sum = 0;
    for (const std::string& task : CScratchDir::ListPath(tasks)) {
      const std::string status = testsupport::ReadProcFile(tasks + "/" + task + "/status");
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        size_t at = status.find(std::string("\n") + key);
        if (at != std::string::npos) sum += std::atol(status.c_str() + at + 1 + std::strlen(key));
      }
    }
    return sum;
  }

  CScratchDir dir;
  CPtyPair ptys[2];
  std::unique_ptr<CChild> host;
  std::string frame;
  bool ok = true;
};

void Percentiles(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "_p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters[name + "_max_ms"] = ms.back();
}

// The host's CPU and the client's time per request, on quiet lines, and
// the document's size.
void RequestCost(benchmark::State& state, const CTwoLinks& links, const std::string& socket) {
  const int n = 1000;
  const int64_t before = links.CpuNs();
  const int64_t start = platform::MonotonicNs() / 1000;
  for (int i = 0; i < n; ++i) Ask(socket);
  state.counters["host_cpu_us_per_request"] = (links.CpuNs() - before) / 1000.0 / n;
  state.counters["client_us_per_request"] =
      static_cast<double>(platform::MonotonicNs() / 1000 - start) / n;
  state.counters["document_bytes"] = static_cast<double>(Ask(socket));
}

void BM_TurnaroundWhileAsked(benchmark::State& state) {
  CTwoLinks links(true);
  if (!links.ok) {
    state.SkipWithError("the host did not start");
    return;
  }
  const std::string socket = links.Socket();
  // The client's pause between requests: 0 asks flat out, one request
  // after the other; 100 is a --watch of ten looks a second.
  const int pauseMs = static_cast<int>(state.range(0));
  std::atomic<bool> asking{false}, stop{false};
  std::atomic<long> requests{0};
  std::vector<double> requestMs;
  std::thread client([&] {
    while (!stop) {
      if (!asking) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const int64_t start = platform::MonotonicNs() / 1000;
      if (Ask(socket) > 0) {
        requestMs.push_back((platform::MonotonicNs() / 1000 - start) / 1000.0);
        ++requests;
      }
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  });
  std::vector<double> quiet, asked;
  int frame = 0;
  for (auto _ : state) {
    asking = (frame / 50) % 2 == 1;
    // Both links carry the burst: a frame on each, each waiting for its ACK.
    for (CPtyPair& p : links.ptys) {
      const double t = ExchangeOn(p, links.frame);
      if (t < 0) {
        stop = true;
        client.join();
        state.SkipWithError("no ACK");
        return;
      }
      (asking ? asked : quiet).push_back(t);
      state.SetIterationTime(t / 1000);
    }
    ++frame;
  }
  stop = true;
  client.join();
  Percentiles(state, "no_client", quiet);
  Percentiles(state, "asked", asked);
  Percentiles(state, "request", requestMs);
  state.counters["requests"] = static_cast<double>(requests.load());
  RequestCost(state, links, socket);
}
BENCHMARK(BM_TurnaroundWhileAsked)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(600)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Arg 1: with the status socket; 0: --status-socket ''.
void BM_IdleWakeups(benchmark::State& state) {
  CTwoLinks links(state.range(0) == 1);
  if (!links.ok) {
    state.SkipWithError("the host did not start");
    return;
  }
  double perSecond = 0, cpuPercent = 0;
  for (auto _ : state) {
    const long before = links.Switches();
    const int64_t cpu = links.CpuNs();
    const int64_t start = platform::MonotonicNs() / 1000;
    sleep(10);
    const double seconds = (platform::MonotonicNs() / 1000 - start) / 1e6;
    perSecond = (links.Switches() - before) / seconds;
    cpuPercent = 100.0 * (links.CpuNs() - cpu) / 1e9 / seconds;
  }
  state.counters["wakeups_per_s"] = perSecond;
  state.counters["cpu_percent_of_one_core"] = cpuPercent;
}
BENCHMARK(BM_IdleWakeups)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
