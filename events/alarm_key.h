// SPDX-License-Identifier: Apache-2.0
// The alarm key and the display line of a decoded event.
#pragma once

#include <cstdint>

#include "events/panel_event.h"

// Sets event->Key from the group or the default, the event-type offset and,
// in a layout with a detector number (layout 2), the detector-line offset.
// 32-bit wrapping arithmetic. For a ProtocolTyp that chooses no layout the
// key is 0.
void ComputeAlarmKey(CPanelEvent* event);
// Sets event->Display from Time, Mgrp, Key and the three texts of the
// layout's display order (layout 2: Field2, Field1, Number); a ProtocolTyp
// that chooses no layout shows Field1, Field2, Field3 as layout 1 does.
// A CR or LF becomes a blank, so the status line stays one line.
void FormatDisplayLine(CPanelEvent* event);
// The offset for the whole type byte (0 for a byte that names no single type).
int32_t EventTypeOffset(uint8_t type);
// The offset of the first range of section MelderFilter that holds `number`,
// read afresh from the settings file SettingsFileName; writes MaxMelderFilter
// back. 0 when the file cannot be opened or no range holds the number.
int32_t MelderLineOffset(int32_t number);

namespace events {
// Section MelderFilter of the settings file: the count of ranges, and the
// three keys of range n ("%d" is n, from 1 on).
constexpr char kMelderSection[] = "MelderFilter";
constexpr char kMaxMelderFilterKey[] = "MaxMelderFilter";
constexpr const char* kMelderRangeKeys[] = {"Filter%d_From", "Filter%d_To", "Filter%d_Offset"};

// atoi of `text` (leading blanks, an optional sign, the leading decimal
// digits; 0 when there are none), saturated to the 32-bit range instead of
// overflowing.
int32_t LeadingDecimal(const char* text);
}  // namespace events
