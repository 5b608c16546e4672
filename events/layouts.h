// SPDX-License-Identifier: Apache-2.0
// The telegram layouts, one row each: what ProtocolTyp chooses, and all that
// decoding, the alarm key, the display line and the .MSG file take from the
// layout. A new layout is a new row (and its decoder), nothing elsewhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "events/panel_event.h"

struct CSettings;

namespace events {

// A text of the event that a layout fills: Field1, Field2, Field3, Number
// or Text, each of 128 bytes with the terminator.
using CEventText = char (CPanelEvent::*)[128];

// One piece of an event's Combined text: one of its texts, or a literal.
struct CCombinedPart {
  CEventText text;      // nullptr: `literal` instead
  const char* literal;  // nullptr (with `text` nullptr too): the parts end
};

// Room for a layout's Combined parts, the end included.
constexpr int kCombinedParts = 8;
// The group offset of a layout whose telegram carries no group.
constexpr int kNoGroup = -1;

struct CTelegramLayout {
  // The value of ProtocolTyp that chooses the layout.
  int32_t protocolTyp;
  // Offset of the packed-decimal group byte (Mgrp is its "%x"), or kNoGroup:
  // Mgrp is then "0", so that a group key is AddOffset alone.
  int groupOffset;
  // Fills the layout's texts (Field1 ... Text) from the 1,024-byte frame
  // buffer, never reading outside it, whatever the settings.
  void (*decodeTexts)(const unsigned char* frame, CPanelEvent* event);
  // Combined: these parts joined with nothing between them, cut at its room.
  CCombinedPart combined[kCombinedParts];
  // The three texts after "Msg:" of the display line, in this order.
  CEventText display[3];
  // The text whose leading number picks the range of section MelderFilter
  // (UseMelderLineFilter); nullptr: the key gets no detector-line offset.
  CEventText detectorNumber;
  // The lines below "[Messages]" of the .MSG file, without line ends and as
  // the event's texts hold them: the caller makes each one line. Each text
  // is read up to its terminator or its capacity less one.
  std::vector<std::string> (*messageLines)(const CPanelEvent& event, const CSettings& settings);
};

// Every layout, in the order of their ProtocolTyp.
std::span<const CTelegramLayout> TelegramLayouts();

// The layout that `protocolTyp` chooses; nullptr for a value that chooses
// none: then no text is decoded, the key is 0 and the .MSG file has no
// lines below "[Messages]".
const CTelegramLayout* FindLayout(int32_t protocolTyp);

// The layout of Settings.ProtocolTyp (FindLayout).
const CTelegramLayout* ConfiguredLayout();

// The values that choose a layout, as the words that tell a user that
// ProtocolTyp chooses none: "neither 1 nor 2".
std::string LayoutChoices();

// The display line's order for an event of no layout (all its texts
// empty): that of layout 1, so that the line keeps its shape.
extern const CEventText kUndecodedDisplay[3];

// The group text, the layout's texts and Combined of an accepted frame.
void DecodeLayout(const CTelegramLayout& layout, const unsigned char* frame, CPanelEvent* event);

}  // namespace events
