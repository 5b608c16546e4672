// SPDX-License-Identifier: Apache-2.0
// Acceptance and suppression of event telegrams, and the record they fill.
#pragma once

#include "events/panel_event.h"

// Decides whether the 1,024-byte frame buffer holds an event telegram to be
// processed and fills `event` (Key 0) when it does. Reads Settings. Never
// reads outside the buffer, whatever the settings.
// The layout of ProtocolTyp (events/layouts.h) takes the texts out. For a
// ProtocolTyp that chooses no layout no field is decoded: every text is
// empty, Key stays 0, and Display is already formatted here (with the
// layout-1 order, so the status line still shows the time); the caller runs
// ComputeAlarmKey and FormatDisplayLine only when a layout is chosen.
// On false the record is cleared and nothing else happens.
bool DecodeTelegram(const unsigned char* frame, CPanelEvent* event);

namespace events {

// Offsets of the event telegram, counted from the STX byte.
constexpr int kOffsetCheck4 = 4;       // must hold kCheck4
constexpr int kOffsetCheck9 = 9;       // must hold kCheck9
constexpr int kOffsetType = 10;        // event-type byte
constexpr int kOffsetNoSuppress = 11;  // non-zero: never suppressed
constexpr unsigned char kCheck4 = 0x03;
constexpr unsigned char kCheck9 = 0x11;

// Why DecodeTelegram refuses `frame`, as the user reads it:
// "byte 4 is 0x00, not 0x03", "byte 9 is 0x12, not 0x11" or
// "suppressed as Ruhe by IgnoreRuhe=1" (the first type row that holds).
// Returns false with an empty text when the frame passes acceptance and
// suppression. Same tests as DecodeTelegram, on the same Settings.
bool ExplainRejection(const unsigned char* frame, char* out, unsigned size);

}  // namespace events
