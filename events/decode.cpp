// SPDX-License-Identifier: Apache-2.0
// Acceptance and suppression of event telegrams; the layout of the settings
// (events/layouts.h) takes the texts out of those that pass.
#include "events/decode.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "events/alarm_key.h"
#include "events/event_types.h"
#include "events/layouts.h"
#include "frame/settings.h"
#include "platform/platform.h"

namespace events {
namespace {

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
  const std::span<const CEventType> rows = EventTypes();
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const CEventType& row = rows[static_cast<size_t>(i)];
    if ((row.highPart ? high : low) == row.value && Settings.*row.ignore != 0) return i;
  }
  return kPasses;
}

}  // namespace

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
    const CEventType& row = EventTypes()[static_cast<size_t>(verdict)];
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

  if (const events::CTelegramLayout* layout = events::ConfiguredLayout()) {
    events::DecodeLayout(*layout, frame, event);
  } else {
    // Nothing to decode, yet the status line still shows when it came.
    FormatDisplayLine(event);
  }
  return true;
}
