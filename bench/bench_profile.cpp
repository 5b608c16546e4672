// SPDX-License-Identifier: Apache-2.0
// Cost of the settings profile: what the detector-line lookup does for each
// event (open, a few reads, one write that changes nothing) on a settings
// file of the usual size, the in-memory edit alone, and a first start's
// write-back of every missing key into a very large file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/host/zodivev.h"
#include "frame/settings.h"
#include "platform/ini_file.h"

namespace {

// About 2 KB: the 46 keys of a first start, a MelderFilter section and
// some comments.
std::string TwoKilobyteFile() {
  std::string text = "; ORVALDIX settings\n[Config]\n";
  for (int i = 0; i < 32; ++i)
    text += "ConfigKey" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  text += "\n[Offset]\n";
  for (int i = 0; i < 10; ++i) text += "AddFor" + std::to_string(i) + "=0\n";
  text += "\n[WatchDog]\nWatchDogActive=1\nStartAlarm=5000\nTimeout=15\nSleepAfterAlarm=60\n";
  text += "\n[MelderFilter]\nMaxMelderFilter=10\n";
  for (int i = 1; i < 10; ++i) {
    text += "Filter" + std::to_string(i) + "_From=" + std::to_string(i * 100) + "\n";
    text += "Filter" + std::to_string(i) + "_To=" + std::to_string(i * 100 + 99) + "\n";
    text += "Filter" + std::to_string(i) + "_Offset=" + std::to_string(i * 10) + "\n";
  }
  while (text.size() < 2048) text += "; padding to the size of a commented file\n";
  return text;
}

class CScratch {
 public:
  CScratch() {
    char templ[] = "/tmp/orvaldix-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    dir_ = templ;
    file_ = dir_ + "/ORVALDIX.INI";
    FILE* f = std::fopen(file_.c_str(), "w");
    std::string text = TwoKilobyteFile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~CScratch() {
    unlink(file_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& file() const { return file_; }

 private:
  std::string dir_, file_;
};

void BM_OpenTenReadsOneUnchangedWrite(benchmark::State& state) {
  CScratch scratch;
  for (auto _ : state) {
    CUserProfile profile(scratch.file().c_str(), 0);
    if (profile.OpenProfile() == 0) state.SkipWithError("cannot open");
    long value = 0;
    profile.ReadProfileInt("MelderFilter", "MaxMelderFilter", 10, &value);
    for (int i = 1; i < 10; ++i) {
      char key[40];
      std::snprintf(key, sizeof key, "Filter%d_From", i);
      profile.ReadProfileInt("MelderFilter", key, 0, &value);
    }
    profile.WriteProfileInt("MelderFilter", "MaxMelderFilter", 10);
    profile.CloseProfile();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_OpenTenReadsOneUnchangedWrite);

void BM_IniTextGetLastKey(benchmark::State& state) {
  platform::CIniText ini(TwoKilobyteFile());
  std::string value;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ini.Get("MelderFilter", "Filter9_Offset", &value));
  }
}
BENCHMARK(BM_IniTextGetLastKey);

// A settings file of `megabytes` MB: a [Config] with its port, then one
// large section of the site's own (a long detector-line table), so that
// every key a start writes back is missing.
std::string LargeFile(int megabytes) {
  std::string text = "[Config]\nPort=COM2\n\n[MelderFilter]\nMaxMelderFilter=10\n";
  const size_t size = static_cast<size_t>(megabytes) << 20;
  text.reserve(size + 64);
  for (int i = 1; text.size() < size; ++i) {
    text += "Filter" + std::to_string(i) + "_From=" + std::to_string(i * 100) + "\n";
    text += "Filter" + std::to_string(i) + "_To=" + std::to_string(i * 100 + 99) + "\n";
  }
  return text;
}

// The first start on a large file: LoadSettings reads it and writes the 46
// missing keys back. The file is put back before each round, untimed.
// peak_rss_MB is the process's highest resident size so far.
void BM_FirstStartWriteBackOnALargeFile(benchmark::State& state) {
  CScratch scratch;
  const std::string text = LargeFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    FILE* f = std::fopen(scratch.file().c_str(), "w");
    if (f == nullptr) state.SkipWithError("cannot write the file");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    state.ResumeTiming();
    CUserProfile profile(scratch.file().c_str(), 0);
    LoadSettings(&profile, nullptr);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["file_MB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_FirstStartWriteBackOnALargeFile)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
