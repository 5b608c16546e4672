// SPDX-License-Identifier: Apache-2.0
// The golden event files of tests/fixtures/events/: what the plug-in writes
// as the .ALR and .MSG files of an event, byte for byte. The output tests
// hold the plug-in to them; the hand-off recipes' and the relay's tests
// hand them to their readers (tests/support/event_files.py), so that a
// change of the files' form shows in every reader's tests at once.
//
// They are stored with LF line ends, the form of this platform's files;
// testsupport::TextModeBytes turns them into the Windows build's CR LF.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "events/panel_event.h"
#include "frame/settings.h"

namespace goldenevents {

// Every golden file by its name. Read at the first call, which a test makes
// before it changes its working folder: under Wine the source folder is
// reached through the drive of the build's folder, not of a scratch folder.
inline const std::map<std::string, std::string>& Files() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> read;
    std::error_code ec;
    const std::filesystem::path folder =
        std::filesystem::path(ORVALDIX_SOURCE_DIR) / "tests" / "fixtures" / "events";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 4 ||
          (name.substr(name.size() - 4) != ".ALR" && name.substr(name.size() - 4) != ".MSG"))
        continue;
      std::ifstream in(entry.path(), std::ios::binary);
      read[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return read;
  }();
  return files;
}

// The golden file `name` (LF line ends); a failed expectation and a text
// that matches nothing when there is none.
inline std::string Golden(const std::string& name) {
  auto it = Files().find(name);
  if (it != Files().end()) return it->second;
  ADD_FAILURE() << "no golden file tests/fixtures/events/" << name;
  return "<no golden file " + name + ">";
}

// A golden .ALR for another key: its first line is the key. For the tables
// whose cases each have a key of their own, so that a case's file, batch
// call and message entry tell it from the others'.
inline std::string AlrWithKey(const std::string& name, int32_t key) {
  const std::string alr = Golden(name);
  const size_t eol = alr.find('\n');
  return std::to_string(key) + (eol == std::string::npos ? "" : alr.substr(eol));
}

// An event and the settings its texts depend on, and the golden file that
// holds one of those texts (.ALR or .MSG by its extension).
struct CGoldenEvent {
  const char* legend;
  const char* file;
  int32_t key;
  const char* combined;
  const char* field1;
  const char* field2;
  const char* number;
  const char* text;
  int protocolTyp;
  int onlyAlarmNameInMsg1;
  int showMessage4InDisplay;

  CPanelEvent Event() const {
    CPanelEvent e{};
    e.Key = key;
    std::snprintf(e.Combined, sizeof e.Combined, "%s", combined);
    std::snprintf(e.Field1, sizeof e.Field1, "%s", field1);
    std::snprintf(e.Field2, sizeof e.Field2, "%s", field2);
    std::snprintf(e.Number, sizeof e.Number, "%s", number);
    std::snprintf(e.Text, sizeof e.Text, "%s", text);
    std::snprintf(e.Display, sizeof e.Display, "status line");
    return e;
  }
  void Apply(CSettings* settings) const {
    settings->ProtocolTyp = protocolTyp;
    settings->OnlyAlarmNameInMsg1 = onlyAlarmNameInMsg1;
    settings->ShowMessage4InDisplay = showMessage4InDisplay;
  }
  bool IsMsg() const {
    const std::string name = file;
    return name.size() > 4 && name.substr(name.size() - 4) == ".MSG";
  }
};

// The hard panel text of the readers' tests: quotes, backslashes, text that
// looks like JSON and a JSON escape, and DOS umlauts (CP850: a-, o-,
// u-umlaut, sharp s).
inline constexpr char kTrickyText[] =
    "Brand \"Halle 3\" C:\\Lager\\ \x84\x94\x81\xe1 \\u0041 {\"x\":1}";

// The events of the golden files that no other table of the output tests
// names: the Msg lines of both layouts, and the files the readers' tests use.
inline const std::vector<CGoldenEvent>& GoldenEvents() {
  static const std::vector<CGoldenEvent> events = {
      {"layout 1, no split: one Msg1 line with the whole text", "layout1.MSG", 5,
       "Brand Halle 12 OG", "", "", "", "", 1, 0, 0},
      {"layout 1, split at the first digit, the blank before it kept", "layout1_split.MSG", 5,
       "Brand Halle 12 OG", "", "", "", "", 1, 1, 0},
      {"layout 1, split, text begins with a digit: empty Msg1", "layout1_split_digit_first.MSG", 5,
       "12 OG", "", "", "", "", 1, 1, 0},
      {"layout 1, split asked for but no digit: one Msg1 line", "layout1_split_no_digit.MSG", 5,
       "Brand Halle", "", "", "", "", 1, 1, 0},
      {"layout 2, Field2 then Field1, Number alone", "layout2.MSG", 5, "Halle 3Melder 012/3 Halle",
       "Melder", "Halle 3", "012/3", "Halle", 2, 0, 0},
      {"layout 2 with ShowMessage4InDisplay: Text right-aligned in ten", "layout2_message4.MSG", 5,
       "Halle 3Melder 012/3 Halle", "Melder", "Halle 3", "012/3", "Halle", 2, 0, 1},
      {"layout 2 with ShowMessage4InDisplay, Text longer than ten: no padding",
       "layout2_message4_long_text.MSG", 5, "x", "", "", "7/1", "Tuer offen Halle", 2, 0, 1},
      {"another protocol type: no Msg line", "other_layout.MSG", 5, "Brand 12", "a", "b", "c", "d",
       0, 1, 1},
      {"a negative key keeps its sign", "negative_key.ALR", -42, "Brand Halle 12 OG", "", "", "",
       "", 1, 0, 0},
      // The readers' events.
      {"layout 2, the hard text, CP850 in Msg1", "cp850_layout2.MSG", 8000, kTrickyText, "\x84",
       "Brand \"Halle 3\" ", "12 OG", "", 2, 0, 0},
      {"layout 2, the hard text, Msg1 and Msg2 plain", "cp850_melder.MSG", 8000, kTrickyText, "",
       "Melder", "12", "", 2, 0, 0},
      {"the hard text in the .ALR, a negative key", "cp850.ALR", -17, kTrickyText, "", "", "", "",
       1, 0, 0},
      {"key 0", "key_0.ALR", 0, "Melder 12", "", "", "", "", 1, 0, 0},
      {"a text that begins with Msg1=", "text_like_msg1.MSG", 1, "Msg1=falsch", "richtig", "", "",
       "", 2, 0, 0},
      {"CP1252 bytes, split at the digit", "cp1252_split.MSG", 2,
       "Gr\xfc\xdf"
       "e \x80 5",
       "", "", "", "", 1, 1, 0},
      {"a panel that sends UTF-8", "utf8.MSG", 2,
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac",
       "", "", "", "", 0, 0, 0},
      {"a byte that CP1252 lacks", "not_cp1252.MSG", 2,
       "a\x81"
       "b \xfc",
       "", "", "", "", 0, 0, 0},
      {"one Msg1 line", "x_layout1.MSG", 7, "x", "", "", "", "", 1, 0, 0},
      {"no Msg line", "x.MSG", 7, "x", "", "", "", "", 0, 0, 0},
      {"the panel's blank-filled fields", "blank_filled_layout2.MSG", 8000,
       "Melder 12Halle 3  OG Nord  ", "", "Melder 12 \t", "  Halle 3  ", "", 2, 0, 0},
      {"a text of blanks alone", "blanks.ALR", 8000, "         ", "", "", "", "", 1, 0, 0},
  };
  return events;
}

}  // namespace goldenevents
