// SPDX-License-Identifier: Apache-2.0
// The telegram layouts: their decoders, their .MSG lines and the table that
// holds one row per layout.
#include "events/layouts.h"

#include <cstdio>
#include <cstring>

#include "frame/settings.h"

namespace events {
namespace {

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

// A text of the event up to its terminator, or its capacity less one when
// it has none (an event that was not decoded here may lack it).
template <size_t N>
std::string Bounded(const char (&text)[N]) {
  size_t n = 0;
  while (n + 1 < N && text[n] != '\0') ++n;
  return std::string(text, n);
}

// ---- Layout 1: a group byte and three fields at configured places ----------

constexpr int kGroupOffset = 12;

void DecodeTexts1(const unsigned char* frame, CPanelEvent* e) {
  CopyField(frame, Settings.Pos1, Settings.Len1, e->Field1);
  CopyField(frame, Settings.Pos2, Settings.Len2, e->Field2);
  CopyField(frame, Settings.Pos3, Settings.Len3, e->Field3);
}

// Msg1 the whole text; with OnlyAlarmNameInMsg1 the text split at its first
// digit into Msg1 and Msg2, the name part keeping a blank before the digit.
std::vector<std::string> MessageLines1(const CPanelEvent& e, const CSettings& settings) {
  const std::string combined = Bounded(e.Combined);
  const size_t digit = combined.find_first_of("0123456789");
  if (settings.OnlyAlarmNameInMsg1 != 0 && digit != std::string::npos)
    return {"Msg1=" + combined.substr(0, digit), "Msg2=" + combined.substr(digit)};
  return {"Msg1=" + combined};
}

// ---- Layout 2: a detector number at PosM and optional blocks ---------------

constexpr int kMaskOffset = 56;    // presence mask of the optional blocks
constexpr int kBlocksOffset = 58;  // the first block that the mask announces
// Mask bits and block sizes, in the order in which the blocks follow one
// another; an absent block takes no room.
constexpr unsigned kFreeText1Bit = 0x01;
constexpr int kFreeText1Size = 20;  // first part of the free text
constexpr unsigned kFieldsBit = 0x02;
constexpr int kFieldsSize = 27;  // three fields of 9 bytes, the third unused
constexpr unsigned kUnusedBit = 0x04;
constexpr int kUnusedSize = 6;  // not used, only its room counts
constexpr unsigned kFreeText2Bit = 0x08;
constexpr int kFreeText2Size = 38;  // second part of the free text
constexpr int kBlockFieldLen = 9;
constexpr int kDetectorBytes = 5;  // packed digits at PosM, the sub-number after them
// The free text in the message file with ShowMessage4InDisplay: right-aligned
// in a field of at least this many characters.
constexpr size_t kMsgTextWidth = 10;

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

void DecodeTexts2(const unsigned char* frame, CPanelEvent* e) {
  const unsigned mask = frame[kMaskOffset];
  const bool hasFreeText1 = (mask & kFreeText1Bit) != 0;
  const bool hasFields = (mask & kFieldsBit) != 0;
  const bool hasUnused = (mask & kUnusedBit) != 0;
  const bool hasFreeText2 = (mask & kFreeText2Bit) != 0;
  const int fieldsAt = kBlocksOffset + (hasFreeText1 ? kFreeText1Size : 0);
  const int freeText2At = fieldsAt + (hasFields ? kFieldsSize : 0) + (hasUnused ? kUnusedSize : 0);

  if (hasFields) {
    CopyField(frame, fieldsAt, kBlockFieldLen, e->Field1);
    CopyField(frame, fieldsAt + kBlockFieldLen, kBlockFieldLen, e->Field2);
  }
  if (hasFreeText1) CopyField(frame, kBlocksOffset, kFreeText1Size, e->Text);
  if (hasFreeText2) AppendField(frame, freeText2At, kFreeText2Size, e->Text, sizeof e->Text);

  const int32_t posM = Clamp(Settings.PosM, 0, frame::kPosMMax);
  const int32_t detector = DetectorValue(frame + posM);
  // The detector value with "%03d/", "%04d/" or "%d/", then the sub-number
  // with "%d", in one format.
  const char* format = "%d/%d";
  if (Settings.LengthMeldungsNummerToAdd == 3) format = "%03d/%d";
  if (Settings.LengthMeldungsNummerToAdd == 4) format = "%04d/%d";
  std::snprintf(e->Number, sizeof e->Number, format, static_cast<int>(detector),
                SubNumberValue(frame[posM + kDetectorBytes]));
}

// Msg1 the second field and the first, joined; Msg2 the number, with
// ShowMessage4InDisplay followed by the free text right-aligned.
std::vector<std::string> MessageLines2(const CPanelEvent& e, const CSettings& settings) {
  std::string msg2 = "Msg2=" + Bounded(e.Number);
  if (settings.ShowMessage4InDisplay != 0) {
    const std::string text = Bounded(e.Text);
    if (text.size() < kMsgTextWidth) msg2.append(kMsgTextWidth - text.size(), ' ');
    msg2 += text;
  }
  return {"Msg1=" + Bounded(e.Field2) + Bounded(e.Field1), msg2};
}

// ---- The table --------------------------------------------------------------

constexpr CTelegramLayout kLayoutRows[] = {
    {.protocolTyp = 1,
     .groupOffset = kGroupOffset,
     .decodeTexts = DecodeTexts1,
     // "%s%s%s": the three fields, blanks and all, with nothing between them.
     .combined = {{&CPanelEvent::Field1, nullptr},
                  {&CPanelEvent::Field2, nullptr},
                  {&CPanelEvent::Field3, nullptr}},
     .display = {&CPanelEvent::Field1, &CPanelEvent::Field2, &CPanelEvent::Field3},
     .detectorNumber = nullptr,
     .messageLines = MessageLines1},
    {.protocolTyp = 2,
     .groupOffset = kNoGroup,
     .decodeTexts = DecodeTexts2,
     // "%s%s %s %s": the second field first, then the first, the number, the text.
     .combined = {{&CPanelEvent::Field2, nullptr},
                  {&CPanelEvent::Field1, nullptr},
                  {nullptr, " "},
                  {&CPanelEvent::Number, nullptr},
                  {nullptr, " "},
                  {&CPanelEvent::Text, nullptr}},
     .display = {&CPanelEvent::Field2, &CPanelEvent::Field1, &CPanelEvent::Number},
     .detectorNumber = &CPanelEvent::Number,
     .messageLines = MessageLines2},
};

}  // namespace

const CEventText kUndecodedDisplay[3] = {&CPanelEvent::Field1, &CPanelEvent::Field2,
                                         &CPanelEvent::Field3};

std::span<const CTelegramLayout> TelegramLayouts() { return kLayoutRows; }

const CTelegramLayout* FindLayout(int32_t protocolTyp) {
  for (const CTelegramLayout& row : kLayoutRows)
    if (row.protocolTyp == protocolTyp) return &row;
  return nullptr;
}

const CTelegramLayout* ConfiguredLayout() { return FindLayout(Settings.ProtocolTyp); }

std::string LayoutChoices() {
  std::span<const CTelegramLayout> rows = TelegramLayouts();
  auto value = [&](size_t i) { return std::to_string(rows[i].protocolTyp); };
  if (rows.size() == 1) return "not " + value(0);
  if (rows.size() == 2) return "neither " + value(0) + " nor " + value(1);
  std::string text = "none of " + value(0);
  for (size_t i = 1; i + 1 < rows.size(); ++i) text += ", " + value(i);
  return text + " or " + value(rows.size() - 1);
}

void DecodeLayout(const CTelegramLayout& layout, const unsigned char* frame, CPanelEvent* e) {
  if (layout.groupOffset != kNoGroup)
    GroupText(frame[layout.groupOffset], e->Mgrp);
  else
    std::memcpy(e->Mgrp, "0", 2);
  layout.decodeTexts(frame, e);
  size_t used = 0;
  for (const CCombinedPart& part : layout.combined) {
    if (part.text == nullptr && part.literal == nullptr) break;
    Join(e->Combined, sizeof e->Combined, &used,
         part.text != nullptr ? static_cast<const char*>(e->*part.text) : part.literal);
  }
}

}  // namespace events
