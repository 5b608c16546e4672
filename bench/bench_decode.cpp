// SPDX-License-Identifier: Apache-2.0
// Cost of one event telegram on the receive loop: decoding, key and display
// line, and the detector-line lookup that reads the settings file afresh.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "frame/names.h"
#include "frame/settings.h"

namespace {

void DefaultSettings() {
  std::memset(&Settings, 0, sizeof Settings);
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i)
    Settings.*frame::kIntKeys[i].field = frame::kIntKeys[i].defaultValue;
}

std::vector<unsigned char> EventFrame() {
  std::vector<unsigned char> f(1024, 0);
  f[0] = 0x02;
  f[1] = 0x90;
  f[4] = 0x03;
  f[9] = 0x11;
  f[10] = 0x01;  // Alarm
  f[12] = 0x12;
  return f;
}

void Put(std::vector<unsigned char>* f, int offset, const char* text) {
  std::memcpy(f->data() + offset, text, std::strlen(text));
}

// The whole path of one event frame: decoding, key and display line.
void DecodeKeyDisplay(benchmark::State& state, const std::vector<unsigned char>& f) {
  CPanelEvent e;
  for (auto _ : state) {
    bool ok = DecodeTelegram(f.data(), &e);
    ComputeAlarmKey(&e);
    FormatDisplayLine(&e);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(e.Display[0]);
  }
}

// Layout 1 with the default places, group key and event-type offset.
void BM_DecodeKeyDisplayLayout1(benchmark::State& state) {
  DefaultSettings();
  Settings.UseMGrpAsAlarmKey = 1;
  Settings.AddOffsetForEventType = 1;
  Settings.AddForAlarm = 100;
  std::vector<unsigned char> f = EventFrame();
  Put(&f, 58, "Melder 12");
  Put(&f, 67, "Halle 3  ");
  Put(&f, 76, "OG Nord  ");
  DecodeKeyDisplay(state, f);
}
BENCHMARK(BM_DecodeKeyDisplayLayout1);

// Layout 2 with every block present, without the detector-line lookup.
void BM_DecodeKeyDisplayLayout2(benchmark::State& state) {
  DefaultSettings();
  Settings.ProtocolTyp = 2;
  Settings.LengthMeldungsNummerToAdd = 4;
  std::vector<unsigned char> f = EventFrame();
  f[56] = 0x0F;
  Put(&f, 58, "Tuer offen Raum 101.");
  Put(&f, 78, "Melder 12Halle 3 Nthird....");
  Put(&f, 111, "Brandschutztuer schliesst nicht selbst");
  f[30] = 0x01;
  f[31] = 0x23;
  f[32] = 0xBB;
  f[33] = 0xBB;
  f[34] = 0xBB;
  f[35] = 0x07;
  DecodeKeyDisplay(state, f);
}
BENCHMARK(BM_DecodeKeyDisplayLayout2);

// A suppressed frame: the common case of an idle panel's Ruhe events.
void BM_DecodeSuppressed(benchmark::State& state) {
  DefaultSettings();
  std::vector<unsigned char> f = EventFrame();
  f[10] = 0x00;
  CPanelEvent e;
  for (auto _ : state) benchmark::DoNotOptimize(DecodeTelegram(f.data(), &e));
}
BENCHMARK(BM_DecodeSuppressed);

// One lookup in a settings file of nine ranges, the detector in the last of
// them: open, read and write back MaxMelderFilter, read 27 keys, close.
void BM_MelderLineOffsetNineRanges(benchmark::State& state) {
  char dir[] = "/tmp/orvaldix-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("cannot make a scratch folder");
    return;
  }
  std::string file = std::string(dir) + "/BENCH.INI";
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) {
    state.SkipWithError("cannot write the settings file");
    return;
  }
  std::fputs("[Config]\nProtocolTyp=2\n\n[MelderFilter]\nMaxMelderFilter=10\n", out);
  for (int i = 1; i <= 9; ++i)
    std::fprintf(out, "Filter%d_From=%d\nFilter%d_To=%d\nFilter%d_Offset=%d\n", i, i * 1000, i,
                 i * 1000 + 999, i, i * 10);
  std::fclose(out);
  std::snprintf(SettingsFileName, sizeof SettingsFileName, "%s", file.c_str());

  int32_t offset = 0;
  for (auto _ : state) {
    offset = MelderLineOffset(9500);
    benchmark::DoNotOptimize(offset);
  }
  if (offset != 90) state.SkipWithError("the lookup did not find range 9 (is the profile built?)");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_MelderLineOffsetNineRanges)->Unit(benchmark::kMicrosecond);

}  // namespace
