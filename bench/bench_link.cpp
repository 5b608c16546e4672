// The panel link end to end: the real host with the real module on a
// pseudo-terminal, this program acting as the panel.
//   Turnaround: last byte of a frame to its ACK (the floor is the read
//   time-out plus the 20 ms pause before the frame is handled).
//   Silent line: the host's CPU time while nothing arrives.
//   Memory: the host's resident set after 100 frames and after many more.
// ORVALDIX_BENCH_FRAMES sets the frame count of the memory run (default 2000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::CHostRun;

// Quiet line: no watchdog, no poll ENQ; events pass but nothing is logged,
// and the batch file is a no-op so that the host's own cost is measured.
constexpr char kSettings[] =
    "[Config]\nEnqIntervalSec=1\nWriteToLog=0\n[WatchDog]\nWatchDogActive=0\n";

struct CLink {
  CLink() : run(kSettings) {
    run.dir.Write("ORVALDIX.BAT", "#!/bin/sh\n", 0755);
    run.WaitLinkUp();
    run.pty.ReadExactly(40, 3000);  // the greeting
    run.pty.ReleaseSlave();
    frame = testsupport::Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", "OG Nord");
  }
  // Sends one frame; milliseconds from its last byte to the ACK (-1: none).
  double Exchange() {
    run.pty.Write(frame);
    int64_t sent = NowUs();
    std::string ack = run.pty.ReadExactly(1, 3000);
    return ack == "\x06" ? (NowUs() - sent) / 1000.0 : -1;
  }
  static int64_t NowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
  }
  long Stat(const char* key) {
    std::ifstream in("/proc/" + std::to_string(run.host->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
  }
  double CpuSeconds() {
    std::ifstream in("/proc/" + std::to_string(run.host->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::atol(f.c_str());
      if (i == 15) {
        stime = std::atol(f.c_str());
        break;
      }
    }
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  }

  CHostRun run;
  std::string frame;
};

void BM_FrameToAck(benchmark::State& state) {
  CLink link;
  std::vector<double> ms;
  for (auto _ : state) {
    double t = link.Exchange();
    if (t < 0) {
      state.SkipWithError("no ACK");
      return;
    }
    ms.push_back(t);
    state.SetIterationTime(t / 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
  // 10 ms read time-out + 20 ms pause before handling.
  state.counters["floor_ms"] = 30;
}
BENCHMARK(BM_FrameToAck)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SilentLineCpu(benchmark::State& state) {
  CLink link;
  double percent = 0;
  for (auto _ : state) {
    double before = link.CpuSeconds();
    int64_t start = CLink::NowUs();
    sleep(10);
    double wall = (CLink::NowUs() - start) / 1e6;
    percent = 100.0 * (link.CpuSeconds() - before) / wall;
  }
  state.counters["cpu_percent_of_one_core"] = percent;
}
BENCHMARK(BM_SilentLineCpu)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ResidentMemory(benchmark::State& state) {
  const char* env = std::getenv("ORVALDIX_BENCH_FRAMES");
  const int frames = env != nullptr ? std::atoi(env) : 2000;
  CLink link;
  long after100 = 0, afterAll = 0, fdsAfter100 = 0, fdsAfterAll = 0;
  auto fds = [&] {
    return static_cast<long>(
        testsupport::ScratchDir::ListPath("/proc/" + std::to_string(link.run.host->pid()) + "/fd")
            .size());
  };
  for (auto _ : state) {
    for (int i = 1; i <= frames; ++i) {
      if (link.Exchange() < 0) {
        state.SkipWithError("no ACK");
        return;
      }
      if (i == 100) {
        after100 = link.Stat("VmRSS:");
        fdsAfter100 = fds();
      }
    }
    afterAll = link.Stat("VmRSS:");
    fdsAfterAll = fds();
  }
  state.counters["frames"] = frames;
  state.counters["rss_kib_after_100"] = static_cast<double>(after100);
  state.counters["rss_kib_after_all"] = static_cast<double>(afterAll);
  state.counters["rss_growth_kib"] = static_cast<double>(afterAll - after100);
  state.counters["fds_after_100"] = static_cast<double>(fdsAfter100);
  state.counters["fds_after_all"] = static_cast<double>(fdsAfterAll);
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
