// SPDX-License-Identifier: Apache-2.0
// Loading of <module>.INI into the settings record.
#include "frame/settings.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "frame/host/zodivev.h"

// Holds the one global settings record and fills it from the INI profile. LoadSettings zeroes the
// record, reads the two text keys, then walks kIntKeys to read each integer and write it straight
// back. Only after that does ClampPlacing pull the placing values into range, passing each change
// through ReportClamp to the host's status line. If the profile cannot be opened, the table and
// the clamping are both skipped.
CSettings Settings;

namespace frame {

// The member name supplies both the key text and the member pointer, so the two cannot drift
// apart; renaming a member in CSettings also renames its key in the file.
#define ORVALDIX_KEY(section, name, def) \
  { section, #name, def, &CSettings::name }
// An integer member without a row here is neither read nor written and stays 0 from the clearing
// in LoadSettings.
const CIntKey kIntKeys[] = {
    ORVALDIX_KEY("Config", DefaultAlarmKey, 8000),
    ORVALDIX_KEY("Config", UseMGrpAsAlarmKey, 0),
    ORVALDIX_KEY("Config", AddOffset, 7000),
    ORVALDIX_KEY("Config", WriteMsgToIni, 0),
    ORVALDIX_KEY("Config", WriteToLog, 1),
    ORVALDIX_KEY("Config", WriteDebugToLog, 0),
    ORVALDIX_KEY("Config", EnqIntervalSec, 2),
    ORVALDIX_KEY("Config", SendInit, 1),
    ORVALDIX_KEY("Config", Write2ndMsgToIni, 1),
    ORVALDIX_KEY("Config", Pos1, 58),
    ORVALDIX_KEY("Config", Len1, 9),
    ORVALDIX_KEY("Config", Pos2, 67),
    ORVALDIX_KEY("Config", Len2, 9),
    ORVALDIX_KEY("Config", Pos3, 76),
    ORVALDIX_KEY("Config", Len3, 9),
    ORVALDIX_KEY("Config", Pos4, 91),
    ORVALDIX_KEY("Config", Len4, 38),
    ORVALDIX_KEY("Config", PosM, 30),
    ORVALDIX_KEY("Config", ProtocolTyp, 1),
    ORVALDIX_KEY("Config", IgnoreRuhe, 1),
    ORVALDIX_KEY("Config", IgnoreAlarm, 0),
    ORVALDIX_KEY("Config", IgnoreMeldung, 1),
    ORVALDIX_KEY("Config", IgnoreVoralarm, 1),
    ORVALDIX_KEY("Config", IgnoreStoerung, 1),
    ORVALDIX_KEY("Config", IgnoreVoralarmOrganisation, 1),
    ORVALDIX_KEY("Config", IgnoreInspektion, 1),
    ORVALDIX_KEY("Config", IgnoreWartung, 1),
    ORVALDIX_KEY("Config", IgnoreRevision, 1),
    ORVALDIX_KEY("Config", LengthMeldungsNummerToAdd, 0),
    ORVALDIX_KEY("Config", ShowMessage4InDisplay, 0),
    ORVALDIX_KEY("Config", OnlyAlarmNameInMsg1, 0),
    ORVALDIX_KEY("Config", UseMelderLineFilter, 0),
    ORVALDIX_KEY("Offset", AddOffsetForEventType, 0),
    ORVALDIX_KEY("Offset", AddForRuhe, 0),
    ORVALDIX_KEY("Offset", AddForAlarm, 0),
    ORVALDIX_KEY("Offset", AddForMeldung, 0),
    ORVALDIX_KEY("Offset", AddForVoralarm, 0),
    ORVALDIX_KEY("Offset", AddForStoerung, 0),
    ORVALDIX_KEY("Offset", AddForOrganisation, 0),
    ORVALDIX_KEY("Offset", AddForInspektion, 0),
    ORVALDIX_KEY("Offset", AddForWartung, 0),
    ORVALDIX_KEY("Offset", AddForRevision, 0),
    ORVALDIX_KEY("WatchDog", WatchDogActive, 1),
    ORVALDIX_KEY("WatchDog", StartAlarm, 5000),
    ORVALDIX_KEY("WatchDog", Timeout, 15),
    ORVALDIX_KEY("WatchDog", SleepAfterAlarm, 60),
};
#undef ORVALDIX_KEY
const unsigned kIntKeyCount = sizeof kIntKeys / sizeof kIntKeys[0];
// The terms are the rows of Config, Offset and WatchDog; adding or removing a row means changing
// its term too.
static_assert(sizeof kIntKeys / sizeof kIntKeys[0] == 32 + 10 + 4);

// The product is formed in 64 bits, where two 32-bit factors always fit, and only then compared:
// 3,000,000 * 1000 gives 2,147,483,647 instead of wrapping.
int32_t SaturatedProduct(int32_t a, int32_t b) {
  int64_t p = static_cast<int64_t>(a) * b;
  if (p > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (p < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(p);
}

// Lengths go first because the position limits are computed from the lengths already clamped. Pos4
// and Len4 are left as read.
void ClampPlacing(CSettings* s, void (*report)(void*, const char*, int32_t, int32_t),
                  void* context) {
  // Both tests use the value as read, which works because hi is never below lo for the calls here.
  auto clamp = [&](const char* key, int32_t* value, int32_t lo, int32_t hi) {
    int32_t read = *value;
    if (read < lo) *value = lo;
    if (read > hi) *value = hi;
    if (*value != read && report != nullptr) report(context, key, read, *value);
  };
  clamp("Len1", &s->Len1, 0, kFieldMaxLen);
  clamp("Len2", &s->Len2, 0, kFieldMaxLen);
  // Combined holds the three fields joined, so the third gets what is left.
  int32_t room = kCombinedMaxLen - s->Len1 - s->Len2;
  // With Len1 and Len2 both at 127, room is 1, so it never turns negative and Len3 may still be 1.
  clamp("Len3", &s->Len3, 0, room < kFieldMaxLen ? room : kFieldMaxLen);
  // With Len1 = 9 the highest start is 1015, and the field then ends on byte 1023, the last of the
  // frame.
  clamp("Pos1", &s->Pos1, 0, kFrameSize - s->Len1);
  clamp("Pos2", &s->Pos2, 0, kFrameSize - s->Len2);
  clamp("Pos3", &s->Pos3, 0, kFrameSize - s->Len3);
  clamp("PosM", &s->PosM, 0, kPosMMax);
}

}  // namespace frame

namespace {
// The context must be the CHostService pointer that LoadSettings hands over; when it is null,
// values are still clamped but nothing is shown.
void ReportClamp(void* context, const char* key, int32_t read, int32_t used) {
  auto* host = static_cast<CHostService*>(context);
  if (host == nullptr) return;
  char line[160];
  std::snprintf(line, sizeof line, "Setting %s=%d is outside the telegram; using %d.", key, read,
                used);
  host->ShowStatus(line);
}
}  // namespace

void LoadSettings(CUserProfile* profile, CHostService* host) {
  std::memset(&Settings, 0, sizeof Settings);
  // The zeroed integers already lie within the placing bounds, so this path can return without
  // clamping.
  if (profile->OpenProfile() == 0) {
    std::snprintf(Settings.Port, sizeof Settings.Port, "%s", frame::kDefaultPort);
    std::snprintf(Settings.Mode, sizeof Settings.Mode, "%s", frame::kDefaultMode);
    return;
  }
  profile->ReadProfileString(frame::kConfigSection, frame::kPortKey, frame::kDefaultPort,
                             sizeof Settings.Port, Settings.Port);
  profile->ReadProfileString(frame::kConfigSection, frame::kModeKey, frame::kDefaultModeAbsent,
                             sizeof Settings.Mode, Settings.Mode);
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i) {
    const frame::CIntKey& k = frame::kIntKeys[i];
    // Starts at the default, so the variable is never uninitialised when it is copied into the
    // record.
    long value = k.defaultValue;
    profile->ReadProfileInt(k.section, k.key, k.defaultValue, &value);
    Settings.*k.field = static_cast<int32_t>(value);
    profile->WriteProfileInt(k.section, k.key, Settings.*k.field);
  }
  // The file keeps the value the user wrote; the record gets one that stays
  // inside the telegram, and the host says so at every start.
  frame::ClampPlacing(&Settings, ReportClamp, host);
  profile->CloseProfile();
}
