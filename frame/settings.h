// SPDX-License-Identifier: Apache-2.0
// The settings of <module>.INI: the record the plug-in runs with, the keys
// with their defaults and reading order, and their loading at start-up.
#pragma once

#include <cstdint>

class CHostService;
class CUserProfile;

// Filled once by LoadSettings before any worker starts; only read afterwards.
struct CSettings {
  // Section Config.
  char Port[10];
  char Mode[64];
  int32_t DefaultAlarmKey;
  int32_t UseMGrpAsAlarmKey;
  int32_t AddOffset;
  int32_t WriteMsgToIni;
  int32_t WriteToLog;
  int32_t WriteDebugToLog;
  int32_t EnqIntervalSec;
  int32_t SendInit;
  int32_t Write2ndMsgToIni;
  int32_t Pos1;
  int32_t Len1;
  int32_t Pos2;
  int32_t Len2;
  int32_t Pos3;
  int32_t Len3;
  int32_t Pos4;
  int32_t Len4;
  int32_t PosM;
  int32_t ProtocolTyp;
  int32_t IgnoreRuhe;
  int32_t IgnoreAlarm;
  int32_t IgnoreMeldung;
  int32_t IgnoreVoralarm;
  int32_t IgnoreStoerung;
  int32_t IgnoreVoralarmOrganisation;
  int32_t IgnoreInspektion;
  int32_t IgnoreWartung;
  int32_t IgnoreRevision;
  int32_t LengthMeldungsNummerToAdd;
  int32_t ShowMessage4InDisplay;
  int32_t OnlyAlarmNameInMsg1;
  int32_t UseMelderLineFilter;
  // Section Offset.
  int32_t AddOffsetForEventType;
  int32_t AddForRuhe;
  int32_t AddForAlarm;
  int32_t AddForMeldung;
  int32_t AddForVoralarm;
  int32_t AddForStoerung;
  int32_t AddForOrganisation;
  int32_t AddForInspektion;
  int32_t AddForWartung;
  int32_t AddForRevision;
  // Section WatchDog.
  int32_t WatchDogActive;
  int32_t StartAlarm;
  int32_t Timeout;
  int32_t SleepAfterAlarm;
};

extern CSettings Settings;

namespace frame {

// One integer key of the file, in reading order.
struct CIntKey {
  const char* section;
  const char* key;
  int32_t defaultValue;
  int32_t CSettings::*field;
};

// The 46 integer keys of Config, Offset and WatchDog in the order in which
// LoadSettings reads them.
extern const CIntKey kIntKeys[];
extern const unsigned kIntKeyCount;

// The two text keys of section Config.
constexpr char kConfigSection[] = "Config";
constexpr char kPortKey[] = "Port";
constexpr char kModeKey[] = "Mode";

constexpr char kDefaultPort[] = "COM2";
constexpr char kDefaultModeAbsent[] = "96,N,8,1";  // key absent from an openable file
constexpr char kDefaultMode[] = "96,E,8,1";        // unopenable file, and the dialog

// The frame buffer: the receive loop reads each frame into it, from its
// STX on, and placing settings must stay inside it.
constexpr int kFrameSize = 1024;
constexpr int kFieldMaxLen = 127;         // a field's 128-byte buffer
constexpr int kCombinedMaxLen = 255;      // the 256 bytes of Combined
constexpr int kPosMMax = kFrameSize - 6;  // PosM + 5 is the last byte read

// Moves placing settings (Pos1..Len3, PosM) into the bounds that keep every
// field inside its buffer and every read inside the frame buffer. For each
// changed key calls report(key, valueRead, valueUsed).
void ClampPlacing(CSettings* settings,
                  void (*report)(void* context, const char* key, int32_t read, int32_t used),
                  void* context);

// a * b saturated to the 32-bit range (the watchdog's countdown and hold-off).
int32_t SaturatedProduct(int32_t a, int32_t b);

}  // namespace frame

// Reads the settings through `profile` into Settings, writing every integer
// back at once. An unopenable profile leaves
// "COM2", "96,E,8,1" and every integer 0. Clamped placing settings are shown
// on `host`, one status line each.
void LoadSettings(CUserProfile* profile, CHostService* host);
