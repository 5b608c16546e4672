// SPDX-License-Identifier: Apache-2.0
// The event types that a telegram's type byte names: one row each, with the
// switch that suppresses the type and the alarm key's offset for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct CSettings;

namespace events {

// One row of the event-type table: which part of the type byte (the low five
// bits, or the high three), the value there that names the type, the type's
// name, the switch of the settings that suppresses it, and the setting that
// the alarm key adds for a type byte of this value as a whole.
struct CEventType {
  bool highPart;
  unsigned value;
  const char* type;
  const char* switchName;
  int32_t CSettings::*ignore;
  int32_t CSettings::*addFor;
};

// The event types in the order screening tries them: the first row that
// holds names a frame's type. For screening, explaining, the alarm key's
// offsets and the tool's check alike.
std::span<const CEventType> EventTypes();

// The row whose value is the whole type byte, as the alarm key's offset
// reads it: null for a byte that names two types (0x21: Alarm and
// Inspektion) or one type with bits of none (0x23).
const CEventType* WholeByteType(uint8_t typeByte);

// The name of WholeByteType in lower case ASCII, as a hand-off's child is
// told it ("alarm", "stoerung"); "" when the byte has none.
std::string EventTypeWord(uint8_t typeByte);

}  // namespace events
