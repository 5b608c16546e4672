// The alarm key and the display line of a decoded event.
#pragma once

#include <cstdint>

#include "events/panel_event.h"

// Sets event->Key from the group or the default, the event-type offset and,
// in layout 2, the detector-line offset. 32-bit wrapping arithmetic.
void ComputeAlarmKey(CPanelEvent* event);
// Sets event->Display.
void FormatDisplayLine(CPanelEvent* event);
// The offset for the whole type byte (0 for a byte that names no single type).
int32_t EventTypeOffset(uint8_t type);
// The offset of the first range of section MelderFilter that holds `number`,
// read afresh from the settings file; writes MaxMelderFilter back.
int32_t MelderLineOffset(int32_t number);
