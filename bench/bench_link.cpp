// SPDX-License-Identifier: Apache-2.0
// The panel link end to end: the real host with the real module on a
// pseudo-terminal, this program acting as the panel.
//   Turnaround: last byte of a frame to its ACK, frame for frame beside the
//   floor: ack_floor on a pty of its own, which only waits out the read
//   time-out and the 20 ms pause before it sends the ACK.
//   CPU per frame: the host's CPU time over a run of frames, divided by them.
//   Silent line: the host's CPU time while nothing arrives.
//   Memory: the host's resident set after 100 frames and after many more.
// ORVALDIX_BENCH_FRAMES sets the frame count of the memory run (default 2000).
// ORVALDIX_BENCH_SYNC_SHIM=1 preloads sync_shim into the host: each event file
// synced before its link and its folder after, for a build that does not
// sync them itself (the counter sync_shim says which way a run went).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::CHostRun;

// Quiet line: no watchdog, no poll ENQ; events pass but nothing is logged,
// and the batch file is a no-op so that the host's own cost is measured.
constexpr char kSettings[] =
    "[Config]\nEnqIntervalSec=1\nWriteToLog=0\n[WatchDog]\nWatchDogActive=0\n";

bool SyncShim() {
  const char* v = std::getenv("ORVALDIX_BENCH_SYNC_SHIM");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

testsupport::CHostOptions HostOptions() {
  testsupport::CHostOptions options;
  if (SyncShim()) options.env["LD_PRELOAD"] = SYNC_SHIM_FILE;
  return options;
}

// Sends `frame` on `pty`; milliseconds from its last byte to the ACK (-1: none).
double ExchangeOn(const testsupport::CPtyPair& pty, const std::string& frame) {
  pty.Write(frame);
  int64_t sent = platform::MonotonicNs() / 1000;
  std::string ack = pty.ReadExactly(1, 3000);
  return ack == "\x06" ? (platform::MonotonicNs() / 1000 - sent) / 1000.0 : -1;
}

struct CLink {
  CLink() : run(kSettings, HostOptions()) {
    run.dir.Write("ORVALDIX.BAT", "#!/bin/sh\n", 0755);
    run.WaitLinkUp();
    run.pty.ReadExactly(40, 3000);  // the greeting
    run.pty.ReleaseSlave();
    frame = testsupport::Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", "OG Nord");
  }
  // Sends one frame; milliseconds from its last byte to the ACK (-1: none).
  double Exchange() { return ExchangeOn(run.pty, frame); }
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
  // CPU time of the host's threads in nanoseconds, at the scheduler's own
  // resolution (the ticks of CpuSeconds are 10 ms).
  int64_t CpuNs() {
    const std::string tasks = "/proc/" + std::to_string(run.host->pid()) + "/task";
    int64_t sum = 0;
    for (const std::string& task : testsupport::CScratchDir::ListPath(tasks))
      sum += std::atoll(testsupport::ReadProcFile(tasks + "/" + task + "/schedstat").c_str());
    return sum;
  }

  CHostRun run;
  std::string frame;
};

// The floor: ack_floor on a pty of its own, with the plug-in's read time-out
// and pause.
struct CFloor {
  CFloor() : responder({ACK_FLOOR_FILE, pty.slavePath()}) {
    responder.WaitForLine("ready", 10000);
    pty.ReleaseSlave();
  }
  testsupport::CPtyPair pty;
  testsupport::CChild responder;
};

void Percentiles(benchmark::State& state, const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::string n = name;
  state.counters[n + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[n + "_p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters[n + "_max_ms"] = ms.back();
}

void BM_FrameToAck(benchmark::State& state) {
  CLink link;
  CFloor floor;
  std::vector<double> host, least;
  for (auto _ : state) {
    // Host and floor take turns, so that both see the same load.
    double t = link.Exchange();
    double f = ExchangeOn(floor.pty, link.frame);
    if (t < 0 || f < 0) {
      state.SkipWithError(t < 0 ? "no ACK from the host" : "no ACK from the floor");
      return;
    }
    host.push_back(t);
    least.push_back(f);
    state.SetIterationTime(t / 1000);
  }
  Percentiles(state, "host", host);
  Percentiles(state, "floor", least);
  state.counters["sync_shim"] = SyncShim() ? 1 : 0;
}
BENCHMARK(BM_FrameToAck)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HostCpuPerFrame(benchmark::State& state) {
  // The working folder on tmpfs: on a disk's file system, creating each
  // event file costs the kernel a search for a free inode that grows with
  // the files deleted lately by every program on the machine, and would
  // drown the host's own work per frame.
  setenv("ORVALDIX_SCRATCH_BASE", "/dev/shm", 1);
  CLink link;
  unsetenv("ORVALDIX_SCRATCH_BASE");
  // Argument 1: a frame that is no event telegram (byte 9 is not 0x11), so
  // that nothing is written or started and the reading is what is left.
  if (state.range(0) == 1) link.frame[9] = 0x12;
  const int frames = 1000;
  double perFrameUs = 0, perFrameTicksUs = 0, wallPerFrameMs = 0;
  for (auto _ : state) {
    int64_t ns = link.CpuNs();
    double seconds = link.CpuSeconds();
    int64_t start = platform::MonotonicNs() / 1000;
    for (int i = 0; i < frames; ++i) {
      if (link.Exchange() < 0) {
        state.SkipWithError("no ACK");
        return;
      }
      // The event files go, as a site's batch file would take them: else
      // each new event's name search starts further behind the names
      // already taken (one a second, events come 30 a second), and that
      // growing search, not the frame, is what gets measured.
      for (const std::string& name : link.run.dir.List("LOG"))
        unlink(link.run.dir.File("LOG/" + name).c_str());
    }
    wallPerFrameMs = (platform::MonotonicNs() / 1000 - start) / 1000.0 / frames;
    perFrameUs = (link.CpuNs() - ns) / 1000.0 / frames;
    perFrameTicksUs = (link.CpuSeconds() - seconds) * 1e6 / frames;
  }
  state.counters["frames"] = frames;
  state.counters["cpu_us_per_frame"] = perFrameUs;
  state.counters["cpu_us_per_frame_ticks"] = perFrameTicksUs;
  state.counters["wall_ms_per_frame"] = wallPerFrameMs;
  state.counters["sync_shim"] = SyncShim() ? 1 : 0;
}
BENCHMARK(BM_HostCpuPerFrame)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SilentLineCpu(benchmark::State& state) {
  CLink link;
  double percent = 0;
  for (auto _ : state) {
    double before = link.CpuSeconds();
    int64_t start = platform::MonotonicNs() / 1000;
    sleep(10);
    double wall = (platform::MonotonicNs() / 1000 - start) / 1e6;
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
        testsupport::CScratchDir::ListPath("/proc/" + std::to_string(link.run.host->pid()) + "/fd")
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
