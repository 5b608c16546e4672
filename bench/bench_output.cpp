// SPDX-License-Identifier: Apache-2.0
// Cost of one event's outputs on the receive loop (file mode: status line,
// .ALR and .MSG files, start of a trivial batch file), and the cost of
// starting a child while the process holds a large, touched heap: with
// posix_spawn it must not grow with the parent's memory.
//
//   build/bench/bench_output --benchmark_counters_tabular=true
//   ORVALDIX_BENCH_DIR=/dev/shm build/bench/bench_output   # LOG/ in memory
//
// The p50_us/p99_us counters are the median and the 99th percentile of the
// single calls (the batch child runs on by itself and is not waited for).
// The ./LOG/ folder is emptied after each burst, outside the timing. The
// scratch folder lies in ORVALDIX_BENCH_DIR (default /tmp): on a disk each
// event pays for syncing its files, in memory only the name search and
// the writes show.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "events/event_names.h"
#include "events/output.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "platform/platform.h"

namespace {

class CQuietHost : public CHostService {
 public:
  CQuietHost() : CHostService("ORVALDIX") {}
  int ShowStatus(const char*) override { return 1; }
};

// A scratch working directory with LOG/ and a trivial batch file; the old
// working directory back at the end.
class CScratch {
 public:
  CScratch() {
    const char* base = std::getenv("ORVALDIX_BENCH_DIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/orvaldix-bench-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
    if (getcwd(saved_, sizeof saved_) == nullptr) saved_[0] = '\0';
    if (chdir(path_.c_str()) != 0) return;
    std::filesystem::create_directory("LOG");
    std::ofstream("ORVALDIX.BAT") << "exit 0\n";
  }
  ~CScratch() {
    if (saved_[0] != '\0' && chdir(saved_) != 0) std::perror("chdir");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  void ClearLog() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("LOG", ec))
      std::filesystem::remove(e.path(), ec);
  }

 private:
  std::string path_;
  char saved_[PATH_MAX];
};

// The module's settings for the time of a benchmark (file mode, layout 1,
// the names of ORVALDIX.so); the earlier ones back at the end.
class CModuleSettings {
 public:
  CModuleSettings() : saved_(Settings) {
    std::memset(&Settings, 0, sizeof Settings);
    Settings.ProtocolTyp = 1;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    frame::BuildModuleNames("ORVALDIX.so", local);
  }
  ~CModuleSettings() { Settings = saved_; }
  CModuleSettings(const CModuleSettings&) = delete;
  CModuleSettings& operator=(const CModuleSettings&) = delete;

 private:
  CSettings saved_;
};

// The event of every benchmark here: a layout 1 alarm as decoding leaves it.
CPanelEvent AlarmEvent() {
  CPanelEvent event{};
  event.Key = 4711;
  std::snprintf(event.Combined, sizeof event.Combined, "Melder 12Halle 3  OG Nord  ");
  std::snprintf(event.Display, sizeof event.Display, "12.03.2024 10:15:00 Alarm 4711");
  return event;
}

void Percentiles(benchmark::State& state, std::vector<double>* us) {
  if (us->empty()) return;
  std::sort(us->begin(), us->end());
  state.counters["p50_us"] = (*us)[us->size() / 2];
  state.counters["p99_us"] = (*us)[std::min(us->size() - 1, us->size() * 99 / 100)];
}

double MicrosSince(int64_t startNs) { return (platform::MonotonicNs() - startNs) / 1000.0; }

void BM_OutputEventFileMode(benchmark::State& state) {
  CScratch scratch;
  CQuietHost host;
  CModuleSettings module;
  const CPanelEvent event = AlarmEvent();

  std::vector<double> us;
  int sinceClear = 0;
  for (auto _ : state) {
    const int64_t start = platform::MonotonicNs();
    OutputEvent(event, &host);
    double t = MicrosSince(start);
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
    // Every event of a burst takes the next free second, and the name search
    // visits each taken one: the n-th event of a burst probes n seconds.
    // Argument 1: each event finds its second free (the usual case: a panel
    // sends a few events a second at most); 100 and 1,000: bursts of so many
    // events within a second or two (a panel's buffer emptied after a line
    // fault), the percentiles over all events of all bursts.
    if (++sinceClear == state.range(0)) {
      scratch.ClearLog();
      sinceClear = 0;
    }
  }
  Percentiles(state, &us);
}
BENCHMARK(BM_OutputEventFileMode)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

// A folder that holds `n` taken event names (".ALR"), made once in
// ORVALDIX_BENCH_DIR (default /tmp) and kept for later runs, as making a
// million files takes a while: the names are hard links to a few empty
// files (a new one every 50,000 links, below ext4's 65,000 a file), the
// cheapest way to make a name taken that still is an entry of the folder.
// They are the n seconds before the folder was made, so they stay behind
// the clock: a LOG folder that holds its earlier events.
std::string TakenNamesFolder(long n) {
  const char* base = std::getenv("ORVALDIX_BENCH_DIR");
  const std::string path =
      std::string(base != nullptr ? base : "/tmp") + "/orvaldix-bench-names-" + std::to_string(n);
  const std::string complete = path + "/.complete";
  if (std::filesystem::exists(complete)) return path;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path, ec);
  const long now = static_cast<long>(std::time(nullptr));
  std::string source;
  for (long i = 0; i < n; ++i) {
    if (i % 50000 == 0) {
      source = path + "/.source-" + std::to_string(i / 50000);
      std::ofstream(source).flush();
    }
    char name[32];
    std::snprintf(name, sizeof name, "/%08lX.ALR", static_cast<unsigned long>(now - n + i));
    if (link(source.c_str(), (path + name).c_str()) != 0 && errno != EEXIST) return "";
  }
  std::ofstream(complete).flush();
  return path;
}

// One event's cost (file mode) with 0, 10,000 and 1,000,000 names taken in
// LOG: the name comes from the process's cursor, so neither the search nor
// the folder's size may show. LOG is a link to the folder of taken names;
// the events' own files are removed afterwards, the taken names kept.
void BM_OutputEventNamesTaken(benchmark::State& state) {
  const long taken = static_cast<long>(state.range(0));
  const std::string names = TakenNamesFolder(taken);
  if (names.empty()) {
    state.SkipWithError("cannot make the folder of taken names");
    return;
  }
  CScratch scratch;
  std::error_code ec;
  std::filesystem::remove("LOG", ec);
  std::filesystem::create_directory_symlink(names, "LOG", ec);
  if (ec) {
    state.SkipWithError("cannot link LOG to the taken names");
    return;
  }
  CQuietHost host;
  CModuleSettings module;
  const CPanelEvent event = AlarmEvent();

  std::vector<double> us;
  int64_t first = -1;
  for (auto _ : state) {
    const int64_t start = platform::MonotonicNs();
    bool stored = OutputEvent(event, &host);
    double t = MicrosSince(start);
    if (!stored) {
      state.SkipWithError("an event was not stored");
      break;
    }
    if (first < 0) first = events::LastEventSecond();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Percentiles(state, &us);
  for (int64_t s = first; first >= 0 && s <= events::LastEventSecond(); ++s) {
    char name[32];
    for (const char* ext : {"ALR", "MSG"}) {
      std::snprintf(name, sizeof name, "%s/%08lX.%s", names.c_str(),
                    static_cast<unsigned long>(s) & 0xFFFFFFFFul, ext);
      std::remove(name);
    }
  }
}
BENCHMARK(BM_OutputEventNamesTaken)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

// One start of /bin/true, the handles closed at once (the child is reaped by
// the platform when it ends). Argument: MiB of touched memory held meanwhile.
void BM_ProcessStart(benchmark::State& state) {
  size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  void* block = nullptr;
  if (bytes != 0) {
    block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      state.SkipWithError("cannot map the memory");
      return;
    }
    std::memset(block, 0x5A, bytes);  // touched: every page is resident
  }
  std::vector<double> us;
  for (auto _ : state) {
    platform::ProcessInfo info{};
    const int64_t start = platform::MonotonicNs();
    bool started = platform::StartProcess("/bin/true", true, true, &info);
    double t = MicrosSince(start);
    if (!started) {
      state.SkipWithError("cannot start /bin/true");
      break;
    }
    platform::CloseHandle(info.hThread);
    platform::CloseHandle(info.hProcess);
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Percentiles(state, &us);
  if (block != nullptr) munmap(block, bytes);
}
BENCHMARK(BM_ProcessStart)
    ->Arg(0)
    ->Arg(1024)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
