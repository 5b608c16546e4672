// SPDX-License-Identifier: Apache-2.0
// Decoding, alarm key and display line under random settings. Input:
// kSettingsBytes of settings (fuzz_support.h), then the frame buffer's bytes
// from the STX on (the rest of the 1,024 bytes zero).
//
// Each input runs twice: first with the settings as they came, unclamped,
// which decoding must survive without reading outside the frame buffer or
// writing outside a field; then clamped as LoadSettings clamps them, where
// the decoded texts must also keep their documented shape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "events/panel_event.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "fuzz/fuzz_support.h"

namespace {

void Fail(const char* what, const CPanelEvent& e) {
  std::fprintf(stderr, "%s\n  Combined [%s]\n  Field1 [%s] Field2 [%s] Field3 [%s]\n", what,
               e.Combined, e.Field1, e.Field2, e.Field3);
  std::abort();
}

// Every text of the record is terminated inside its buffer.
template <size_t N>
size_t Len(const char (&text)[N], const CPanelEvent& e) {
  size_t n = strnlen(text, N);
  if (n == N) Fail("a text is not terminated inside its buffer", e);
  return n;
}

void CheckTexts(const CPanelEvent& e) {
  Len(e.Mgrp, e);
  Len(e.Field1, e);
  Len(e.Field2, e);
  Len(e.Field3, e);
  Len(e.Number, e);
  Len(e.Text, e);
  Len(e.Combined, e);
  Len(e.Display, e);
  if (std::strpbrk(e.Display, "\r\n") != nullptr) Fail("the display line has a line break", e);
}

// The event decoded from `frame` with the current Settings, key and display
// as HandleTelegram completes them. false when the frame is refused.
bool Decode(const unsigned char* frame, CPanelEvent* e) {
  if (!DecodeTelegram(frame, e)) return false;
  if (Settings.ProtocolTyp == 1 || Settings.ProtocolTyp == 2) {
    ComputeAlarmKey(e);
    FormatDisplayLine(e);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::EnterScratchDir(argc, argv);
  fuzz::UseModuleNames();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t head = size < fuzz::kSettingsBytes ? size : fuzz::kSettingsBytes;
  // The buffer on the heap, exactly 1,024 bytes, so that a read past its end
  // hits AddressSanitizer's red zone.
  std::unique_ptr<unsigned char[]> frame(new unsigned char[frame::kFrameSize]);
  std::memset(frame.get(), 0, frame::kFrameSize);
  size_t body = size - head;
  if (body > static_cast<size_t>(frame::kFrameSize)) body = frame::kFrameSize;
  if (body > 0) std::memcpy(frame.get(), data + head, body);

  // Unclamped: anything the record can hold.
  fuzz::FillSettings(data, head, &Settings);
  CSettings raw = Settings;
  auto unclamped = std::make_unique<CPanelEvent>();
  const bool rawAccepted = Decode(frame.get(), unclamped.get());
  if (rawAccepted) CheckTexts(*unclamped);

  // Clamped, as LoadSettings leaves the record.
  frame::ClampPlacing(&Settings, nullptr, nullptr);
  const bool inBounds = std::memcmp(&raw, &Settings, sizeof raw) == 0;
  auto e = std::make_unique<CPanelEvent>();
  const bool accepted = Decode(frame.get(), e.get());
  if (accepted != rawAccepted) Fail("clamping changed acceptance", *e);

  char why[128];
  const bool refused = events::ExplainRejection(frame.get(), why, sizeof why);
  if (refused == accepted) Fail("ExplainRejection disagrees with DecodeTelegram", *e);
  if (refused && why[0] == '\0') Fail("a refusal without a reason", *e);
  if (!accepted) {
    // A refused frame leaves the record cleared.
    static const CPanelEvent kCleared{};
    if (std::memcmp(e.get(), &kCleared, sizeof kCleared) != 0) Fail("refused but not cleared", *e);
    return 0;
  }
  CheckTexts(*e);
  if (e->TypeByte != frame[10]) Fail("TypeByte is not frame byte 10", *e);

  const size_t f1 = Len(e->Field1, *e), f2 = Len(e->Field2, *e), f3 = Len(e->Field3, *e);
  if (Settings.ProtocolTyp == 1) {
    if (f1 > static_cast<size_t>(Settings.Len1) || f2 > static_cast<size_t>(Settings.Len2) ||
        f3 > static_cast<size_t>(Settings.Len3))
      Fail("a field is longer than its length setting", *e);
    // Clamped lengths add up to at most 255, so nothing is cut.
    std::string joined = std::string(e->Field1) + e->Field2 + e->Field3;
    if (joined != e->Combined) Fail("Combined is not the three fields joined", *e);
    if (std::memcmp(e->Field1, frame.get() + Settings.Pos1, f1) != 0)
      Fail("Field1 is not the bytes at Pos1", *e);
  } else if (Settings.ProtocolTyp == 2) {
    if (f1 > 9 || f2 > 9 || Len(e->Text, *e) > 58) Fail("a layout-2 text is too long", *e);
    std::string lead = std::string(e->Field2) + e->Field1 + " " + e->Number + " ";
    if (std::string(e->Combined).compare(0, lead.size(), lead) != 0)
      Fail("Combined does not start with Field2, Field1 and the number", *e);
    if (std::strchr(e->Number, '/') == nullptr) Fail("Number without its slash", *e);
  } else {
    if (e->Key != 0 || e->Combined[0] != '\0') Fail("another layout decoded something", *e);
  }
  // Settings inside the telegram give the same event clamped or not (the
  // time may have moved on by a second between the two decodings).
  if (inBounds) {
    unclamped->Time = e->Time;
    std::memcpy(unclamped->Display, e->Display, sizeof e->Display);
    if (std::memcmp(unclamped.get(), e.get(), sizeof *e) != 0)
      Fail("the same settings decoded differently", *e);
  }
  return 0;
}
