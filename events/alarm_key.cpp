// SPDX-License-Identifier: Apache-2.0
// The alarm key and the display line.
#include "events/alarm_key.h"

#include <climits>
#include <cstdio>

#include "events/event_types.h"
#include "events/layouts.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"

namespace events {
namespace {

constexpr long kMaxMelderFilterDefault = 10;
constexpr unsigned kKeyNameSize = 40;  // room of a "Filter%d_Offset" key name

int32_t ToInt32(long value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// One integer of the MelderFilter section; the profile leaves the default in
// `out` for an absent key.
int32_t ReadRangeKey(CUserProfile* profile, const char* format, int32_t range) {
  char key[kKeyNameSize];
  std::snprintf(key, sizeof key, format, static_cast<int>(range));
  long value = 0;
  profile->ReadProfileInt(kMelderSection, key, 0, &value);
  return ToInt32(value);
}

}  // namespace

int32_t LeadingDecimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(value);
}

}  // namespace events

void ComputeAlarmKey(CPanelEvent* event) {
  // A ProtocolTyp that chooses no layout decodes nothing, and its key stays 0.
  const events::CTelegramLayout* layout = events::ConfiguredLayout();
  if (layout == nullptr) {
    event->Key = 0;
    return;
  }
  // Signed offsets are added as 32-bit values that wrap, never overflow.
  uint32_t key;
  if (Settings.UseMGrpAsAlarmKey == 1) {
    key = static_cast<uint32_t>(events::LeadingDecimal(event->Mgrp)) +
          static_cast<uint32_t>(Settings.AddOffset);
  } else {
    key = static_cast<uint32_t>(Settings.DefaultAlarmKey);
  }
  if (Settings.AddOffsetForEventType != 0)
    key += static_cast<uint32_t>(EventTypeOffset(event->TypeByte));
  if (layout->detectorNumber != nullptr && Settings.UseMelderLineFilter != 0)
    key += static_cast<uint32_t>(
        MelderLineOffset(events::LeadingDecimal(event->*layout->detectorNumber)));
  event->Key = static_cast<int32_t>(key);
}

void FormatDisplayLine(CPanelEvent* e) {
  // The layout's order of the three texts (layout 2 shows the second field
  // first, as its Combined text does). The precisions only bound the reads
  // to the buffers; decoded texts are always shorter.
  const events::CTelegramLayout* layout = events::ConfiguredLayout();
  const events::CEventText* shown = layout != nullptr ? layout->display : events::kUndecodedDisplay;
  std::snprintf(e->Display, sizeof e->Display,
                "%02d.%02d %02d:%02d  Mgrp:%.11s Alr:%d Msg:%.127s/%.127s/%.127s", e->Time.tm_mday,
                e->Time.tm_mon + 1, e->Time.tm_hour, e->Time.tm_min, e->Mgrp,
                static_cast<int>(e->Key), e->*shown[0], e->*shown[1], e->*shown[2]);
  // The status line is one line: a CR or LF from the panel becomes a blank.
  for (char* p = e->Display; *p != '\0'; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';
}

int32_t EventTypeOffset(uint8_t type) {
  // A byte that names two types, or one type and bits of none, gets nothing.
  const events::CEventType* row = events::WholeByteType(type);
  return row != nullptr ? Settings.*row->addFor : 0;
}

int32_t MelderLineOffset(int32_t number) {
  using namespace events;
  int32_t result = 0;
  CUserProfile profile(SettingsFileName, 0);
  if (profile.OpenProfile() == 0) return result;

  long max = kMaxMelderFilterDefault;
  profile.ReadProfileInt(kMelderSection, kMaxMelderFilterKey, kMaxMelderFilterDefault, &max);
  const int32_t ranges = ToInt32(max);
  profile.WriteProfileInt(kMelderSection, kMaxMelderFilterKey, ranges);

  // The first range that holds the number wins; a From of 0 ends the list.
  for (int32_t i = 1; i < ranges; ++i) {
    int32_t from = ReadRangeKey(&profile, kMelderRangeKeys[0], i);
    if (from == 0) break;
    int32_t to = ReadRangeKey(&profile, kMelderRangeKeys[1], i);
    if (from <= number && number <= to) {
      result = ReadRangeKey(&profile, kMelderRangeKeys[2], i);
      break;
    }
  }
  profile.CloseProfile();
  return result;
}
