// SPDX-License-Identifier: Apache-2.0
// Acceptance, suppression and field extraction of event telegrams.
#include "events/decode.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "events/alarm_key.h"
#include "frame/settings.h"
#include "platform/platform.h"

namespace events {
namespace {

// Block sizes of layout 2, in the order of their mask bits.
constexpr int kFreeText1Size = 20;  // bit 0: first part of the free text
constexpr int kFieldsSize = 27;     // bit 1: three fields of 9 bytes
constexpr int kUnusedSize = 6;      // bit 2: not used, only its room counts
constexpr int kFreeText2Size = 38;  // bit 3: second part of the free text
constexpr int kBlockFieldLen = 9;
constexpr int kDetectorBytes = 5;  // packed digits at PosM, the sub-number after them

constexpr CEventType kTypeRows[] = {
    {false, 0x00, "Ruhe", "IgnoreRuhe", &CSettings::IgnoreRuhe},
    {false, 0x01, "Alarm", "IgnoreAlarm", &CSettings::IgnoreAlarm},
    {false, 0x02, "Meldung", "IgnoreMeldung", &CSettings::IgnoreMeldung},
    {false, 0x04, "Voralarm", "IgnoreVoralarm", &CSettings::IgnoreVoralarm},
    {false, 0x08, "Stoerung", "IgnoreStoerung", &CSettings::IgnoreStoerung},
    {false, 0x10, "Organisation", "IgnoreVoralarmOrganisation",
     &CSettings::IgnoreVoralarmOrganisation},
    {true, 0x20, "Inspektion", "IgnoreInspektion", &CSettings::IgnoreInspektion},
    {true, 0x40, "Wartung", "IgnoreWartung", &CSettings::IgnoreWartung},
    {true, 0x80, "Revision", "IgnoreRevision", &CSettings::IgnoreRevision},
};
constexpr int kRowCount = static_cast<int>(sizeof kTypeRows / sizeof kTypeRows[0]);

// The outcome of acceptance and suppression.
constexpr int kPasses = -1;
constexpr int kBadByte4 = -2;
constexpr int kBadByte9 = -3;

// kPasses, kBadByte4, kBadByte9, or the index of the first type row that
// suppresses the frame.
int Screen(const unsigned char* frame) {
  if (frame[kOffsetCheck4] != kCheck4) return kBadByte4;
  if (frame[kOffsetCheck9] != kCheck9) return kBadByte9;
  if (frame[kOffsetNoSuppress] != 0) return kPasses;
  const unsigned low = frame[kOffsetType] & 0x1Fu;
  const unsigned high = frame[kOffsetType] & 0xE0u;
  for (int i = 0; i < kRowCount; ++i) {
    const CEventType& row = kTypeRows[i];
    if ((row.highPart ? high : low) == row.value && Settings.*row.ignore != 0) return i;
  }
  return kPasses;
}

int32_t Clamp(int32_t value, int32_t lo, int32_t hi) {
  return value < lo ? lo : (value > hi ? hi : value);
}

// Up to `len` bytes from `offset`, ending early at a zero byte; `out` holds
// at least len + 1 bytes. The settings were clamped at load; they are bounded
// again here because a read past the frame buffer must never happen, whatever
// the record holds.
void CopyField(const unsigned char* frame, int32_t offset, int32_t len, char* out) {
  len = Clamp(len, 0, frame::kFieldMaxLen);
  offset = Clamp(offset, 0, frame::kFrameSize - len);
  const void* zero = std::memchr(frame + offset, 0, static_cast<size_t>(len));
  size_t n = zero != nullptr
                 ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - (frame + offset))
                 : static_cast<size_t>(len);
  std::memcpy(out, frame + offset, n);
  out[n] = '\0';
}

// Appends up to `len` bytes from `offset` (ending early at a zero byte) to the
// text in `out`, a buffer of `size` bytes.
void AppendField(const unsigned char* frame, int offset, int len, char* out, size_t size) {
  size_t used = std::strlen(out);
  for (int i = 0; i < len && frame[offset + i] != 0 && used + 1 < size; ++i)
    out[used++] = static_cast<char>(frame[offset + i]);
  out[used] = '\0';
}

// The leading decimal digits of the bytes' upper-case hexadecimal text, cut
// at the first 'B': a nibble from 0xA to 0xF ends the digits, 0xB among them.
// Ten digits can exceed the 32-bit range; the value saturates there.
int32_t DetectorValue(const unsigned char* bytes) {
  int64_t value = 0;
  for (int i = 0; i < 2 * kDetectorBytes; ++i) {
    unsigned nibble = (i % 2 == 0) ? bytes[i / 2] >> 4 : bytes[i / 2] & 0x0Fu;
    if (nibble > 9) break;
    value = value * 10 + nibble;
  }
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// atoi of the byte's "%02X" text: both digits, the high digit alone, or 0.
int SubNumberValue(unsigned char byte) {
  unsigned high = byte >> 4;
  unsigned low = byte & 0x0Fu;
  if (high > 9) return 0;
  if (low > 9) return static_cast<int>(high);
  return static_cast<int>(high * 10 + low);
}

// Appends `text` to `out` (a buffer of `size` bytes, `*used` characters in
// it), cut at the buffer's end: a cheaper snprintf "%s" on the receive loop.
void Join(char* out, size_t size, size_t* used, const char* text) {
  size_t n = std::strlen(text);
  if (n > size - 1 - *used) n = size - 1 - *used;
  std::memcpy(out + *used, text, n);
  *used += n;
  out[*used] = '\0';
}

// "%x" of the group byte widened as a signed char to a 32-bit int: lower-case
// hexadecimal without leading zeros, so 0x05 shows as 5 and 0x9A as ffffff9a.
// `out` holds at least 9 bytes.
void GroupText(unsigned char byte, char* out) {
  uint32_t value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0x0Fu];
    value >>= 4;
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

void DecodeLayout1(const unsigned char* frame, CPanelEvent* e) {
  GroupText(frame[kOffsetGroup], e->Mgrp);
  CopyField(frame, Settings.Pos1, Settings.Len1, e->Field1);
  CopyField(frame, Settings.Pos2, Settings.Len2, e->Field2);
  CopyField(frame, Settings.Pos3, Settings.Len3, e->Field3);
  // "%s%s%s": the three fields joined with nothing between them.
  size_t used = 0;
  for (const char* field : {e->Field1, e->Field2, e->Field3})
    Join(e->Combined, sizeof e->Combined, &used, field);
}

void DecodeLayout2(const unsigned char* frame, CPanelEvent* e) {
  // The telegram carries no group; "0" makes the group key AddOffset.
  std::memcpy(e->Mgrp, "0", 2);

  const unsigned mask = frame[kOffsetMask];
  const int b0 = (mask & 0x01u) != 0;
  const int b1 = (mask & 0x02u) != 0;
  const int b2 = (mask & 0x04u) != 0;
  const int b3 = (mask & 0x08u) != 0;
  const int fieldsAt = kOffsetBlocks + kFreeText1Size * b0;
  const int text2At = fieldsAt + kFieldsSize * b1 + kUnusedSize * b2;

  if (b1) {
    CopyField(frame, fieldsAt, kBlockFieldLen, e->Field1);
    CopyField(frame, fieldsAt + kBlockFieldLen, kBlockFieldLen, e->Field2);
  }
  if (b0) CopyField(frame, kOffsetBlocks, kFreeText1Size, e->Text);
  if (b3) AppendField(frame, text2At, kFreeText2Size, e->Text, sizeof e->Text);

  const int32_t posM = Clamp(Settings.PosM, 0, frame::kPosMMax);
  const int32_t detector = DetectorValue(frame + posM);
  // The detector value with "%03d/", "%04d/" or "%d/", then the sub-number
  // with "%d", in one format.
  const char* format = "%d/%d";
  if (Settings.LengthMeldungsNummerToAdd == 3) format = "%03d/%d";
  if (Settings.LengthMeldungsNummerToAdd == 4) format = "%04d/%d";
  std::snprintf(e->Number, sizeof e->Number, format, static_cast<int>(detector),
                SubNumberValue(frame[posM + kDetectorBytes]));

  // "%s%s %s %s": the second field first, then the first, the number, the text.
  size_t used = 0;
  for (const char* part :
       std::initializer_list<const char*>{e->Field2, e->Field1, " ", e->Number, " ", e->Text})
    Join(e->Combined, sizeof e->Combined, &used, part);
}

}  // namespace

std::span<const CEventType> EventTypes() { return kTypeRows; }

bool ExplainRejection(const unsigned char* frame, char* out, unsigned size) {
  if (size == 0) return Screen(frame) != kPasses;
  out[0] = '\0';
  int verdict = Screen(frame);
  if (verdict == kPasses) return false;
  if (verdict == kBadByte4) {
    std::snprintf(out, size, "byte %d is 0x%02X, not 0x%02X", kOffsetCheck4, frame[kOffsetCheck4],
                  kCheck4);
  } else if (verdict == kBadByte9) {
    std::snprintf(out, size, "byte %d is 0x%02X, not 0x%02X", kOffsetCheck9, frame[kOffsetCheck9],
                  kCheck9);
  } else {
    const CEventType& row = kTypeRows[verdict];
    std::snprintf(out, size, "suppressed as %s by %s=%d", row.type, row.switchName,
                  static_cast<int>(Settings.*row.ignore));
  }
  return true;
}

}  // namespace events

bool DecodeTelegram(const unsigned char* frame, CPanelEvent* event) {
  std::memset(event, 0, sizeof *event);
  if (events::Screen(frame) != events::kPasses) return false;

  platform::LocalTime(std::time(nullptr), &event->Time);
  event->TypeByte = frame[events::kOffsetType];
  event->Key = 0;

  if (Settings.ProtocolTyp == 1) {
    events::DecodeLayout1(frame, event);
  } else if (Settings.ProtocolTyp == 2) {
    events::DecodeLayout2(frame, event);
  } else {
    // Nothing to decode, yet the status line still shows when it came.
    FormatDisplayLine(event);
  }
  return true;
}
