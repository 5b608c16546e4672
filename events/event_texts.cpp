// SPDX-License-Identifier: Apache-2.0
// The texts of an event's outputs. The event's texts are bounded (255
// characters at most each), so every text here has a bound too.
#include "events/event_texts.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "events/layouts.h"
#include "frame/settings.h"

namespace events {

namespace {

constexpr char kMsgFile[] = "kjamsg.ini";
constexpr char kMsgFile1[] = "kjamsg1.ini";
constexpr char kMsgFile2[] = "kjamsg2.ini";
// kjamsg1.ini holds the first 14 characters; kjamsg2.ini starts after the
// 15th, so the 15th stands in neither (the readers of these files expect it).
constexpr size_t kFirstPartLen = 14;
constexpr size_t kSecondPartStart = 15;
// The quoted value is a 256-byte text with its terminator: two quotes and
// at most 253 characters between them, cut so that the closing quote stays.
constexpr size_t kQuotedRoom = 253;

// `text` with one printf format's result appended.
void Add(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string* text, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) text->append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

std::string Quoted(const std::string& text) { return '"' + text.substr(0, kQuotedRoom) + '"'; }

// The Msg lines of the event's layout, below "[Messages]".
void AddMsgLines(std::string* text, const CPanelEvent& event, const CSettings& settings) {
  const CTelegramLayout* layout = FindLayout(settings.ProtocolTyp);
  if (layout == nullptr) return;
  for (const std::string& line : layout->messageLines(event, settings))
    Add(text, "%s\n", OneLine(line.c_str(), line.size()).c_str());
}

}  // namespace

std::string OneLine(const char* text, size_t size) {
  std::string line;
  for (size_t n = 0; n < size && text[n] != '\0'; ++n) {
    const char c = text[n];
    line += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return line;
}

std::string StatusLine(const CPanelEvent& event) { return OneLine(event.Display); }

std::string AlrText(const CPanelEvent& event) {
  std::string text;
  Add(&text, "%d\n%s\n%d\n%d\n%d\n%d\n", event.Key, OneLine(event.Combined).c_str(), 0, 0, 0, 0);
  return text;
}

std::string MsgText(const CPanelEvent& event, const CSettings& settings) {
  std::string text;
  Add(&text, "%s\n", OneLine(event.Combined).c_str());
  text += "[Messages]\n";
  AddMsgLines(&text, event, settings);
  return text;
}

std::string Squeezed(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') continue;
    out += text[i];
  }
  return out;
}

std::string MessageKeyName(int32_t key) { return std::to_string(key); }

std::vector<CMessageEntry> MessageEntries(const CPanelEvent& event, const CSettings& settings) {
  const std::string squeezed = Squeezed(OneLine(event.Combined));
  std::vector<CMessageEntry> entries = {{kMsgFile, Quoted(squeezed)}};
  if (settings.Write2ndMsgToIni != 0) {
    const std::string second =
        squeezed.size() > kSecondPartStart ? squeezed.substr(kSecondPartStart) : "";
    entries.push_back({kMsgFile1, Quoted(squeezed.substr(0, kFirstPartLen))});
    entries.push_back({kMsgFile2, Quoted(second)});
  }
  return entries;
}

}  // namespace events
