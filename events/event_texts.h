// SPDX-License-Identifier: Apache-2.0
// What an event's outputs say, as pure functions of the event and the
// settings: the status line, the .ALR and .MSG files' texts, and the entries
// of the message files. Where they go (names, durable writes, the hand-off)
// is events/output.cpp's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "events/panel_event.h"

struct CSettings;

namespace events {

// At most `size` bytes of `text` (up to its terminator), a CR or LF as a
// blank: the panel's texts are outside input and must never add a line to a
// line-structured file or the status line.
std::string OneLine(const char* text, size_t size);
template <size_t N>
std::string OneLine(const char (&text)[N]) {
  return OneLine(text, N - 1);
}

// The line the host shows for the event.
std::string StatusLine(const CPanelEvent& event);

// The .ALR file: the key, the combined text as decoded, four zeros.
std::string AlrText(const CPanelEvent& event);

// The .MSG file (file mode): the combined text, "[Messages]", and the Msg
// lines of the event's layout.
std::string MsgText(const CPanelEvent& event, const CSettings& settings);

// Each run of blanks keeps only its last blank; other white space stays.
std::string Squeezed(const std::string& text);

// One entry of a message file: in section "Messages", the key's name and the
// quoted value.
struct CMessageEntry {
  const char* file;  // a bare name: the profile writer keeps it in its own folder
  std::string value;
};
inline constexpr char kMessagesSection[] = "Messages";

// The key's name in the message files ("%d").
std::string MessageKeyName(int32_t key);

// The message files' entries of the event (INI mode): the squeezed text in
// kjamsg.ini, and when Write2ndMsgToIni is set its two parts in kjamsg1.ini
// and kjamsg2.ini.
std::vector<CMessageEntry> MessageEntries(const CPanelEvent& event, const CSettings& settings);

}  // namespace events
