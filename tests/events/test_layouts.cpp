// SPDX-License-Identifier: Apache-2.0
// The table of telegram layouts: which ProtocolTyp chooses which row, that
// every row is whole, and that decoding, the display line and the .MSG lines
// follow each row as it stands (a new row is checked by the same tests).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "events/layouts.h"
#include "frame/settings.h"
#include "tests/events/event_frames.h"

namespace {

using events::CTelegramLayout;
using eventtest::CDefaultSettings;
using eventtest::CFrame;

TEST(LayoutTable, ProtocolTypChoosesItsRowAndNoOtherValueChoosesOne) {
  CDefaultSettings defaults;
  for (int32_t value : {1, 2}) {
    const CTelegramLayout* row = events::FindLayout(value);
    ASSERT_NE(row, nullptr) << value;
    EXPECT_EQ(row->protocolTyp, value);
  }
  for (int32_t value : {0, -1, 3, 12, INT32_MIN, INT32_MAX})
    EXPECT_EQ(events::FindLayout(value), nullptr) << value;
  // Each value names one row at the most.
  for (const CTelegramLayout& row : events::TelegramLayouts())
    EXPECT_EQ(events::FindLayout(row.protocolTyp), &row) << row.protocolTyp;

  Settings.ProtocolTyp = 2;
  EXPECT_EQ(events::ConfiguredLayout(), events::FindLayout(2));
  Settings.ProtocolTyp = 0;
  EXPECT_EQ(events::ConfiguredLayout(), nullptr);
  EXPECT_EQ(events::LayoutChoices(), "neither 1 nor 2");
}

TEST(LayoutTable, EveryRowIsWhole) {
  for (const CTelegramLayout& row : events::TelegramLayouts()) {
    SCOPED_TRACE("ProtocolTyp " + std::to_string(row.protocolTyp));
    EXPECT_NE(row.decodeTexts, nullptr);
    EXPECT_NE(row.messageLines, nullptr);
    EXPECT_TRUE(row.groupOffset == events::kNoGroup ||
                (row.groupOffset >= 0 && row.groupOffset < frame::kFrameSize));
    for (events::CEventText shown : row.display) EXPECT_NE(shown, nullptr);
    // The parts end inside their room, and the first part is a text.
    const events::CCombinedPart& last = row.combined[events::kCombinedParts - 1];
    EXPECT_TRUE(last.text == nullptr && last.literal == nullptr);
    EXPECT_NE(row.combined[0].text, nullptr);
  }
}

// A frame whose every byte from 12 on is a letter of its own offset, so that
// each layout's texts come out non-empty and a text read at a wrong place
// shows it.
CFrame LetteredFrame() {
  CFrame f(0x01);
  for (int i = 12; i < frame::kFrameSize; ++i) f.Set(i, static_cast<uint8_t>('a' + i % 26));
  // Layout 2: every block present, and a detector number 123, sub-number 7.
  f.Set(56, 0x0F).Set(30, 0x00).Set(31, 0x01).Set(32, 0x23).Set(33, 0xBB).Set(34, 0xBB);
  f.Set(35, 0x07);
  return f;
}

TEST(LayoutTable, DecodingAndTheDisplayLineFollowTheRow) {
  for (const CTelegramLayout& row : events::TelegramLayouts()) {
    SCOPED_TRACE("ProtocolTyp " + std::to_string(row.protocolTyp));
    CDefaultSettings defaults;
    Settings.ProtocolTyp = row.protocolTyp;
    CFrame f = LetteredFrame();
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    std::string combined;
    for (const events::CCombinedPart& part : row.combined) {
      if (part.text == nullptr && part.literal == nullptr) break;
      combined += part.text != nullptr ? e.*part.text : part.literal;
    }
    EXPECT_EQ(e.Combined, combined);
    // The group byte's "%x" as a signed char, or "0" without a group byte.
    char group[12] = "0";
    if (row.groupOffset != events::kNoGroup)
      std::snprintf(group, sizeof group, "%x",
                    static_cast<unsigned>(static_cast<signed char>(f.data()[row.groupOffset])));
    EXPECT_STREQ(e.Mgrp, group);
    ComputeAlarmKey(&e);
    FormatDisplayLine(&e);
    const std::string msg = std::string(" Msg:") + (e.*row.display[0]) + "/" + (e.*row.display[1]) +
                            "/" + (e.*row.display[2]);
    const std::string display = e.Display;
    ASSERT_GE(display.size(), msg.size());
    EXPECT_EQ(display.substr(display.size() - msg.size()), msg);
  }
}

TEST(LayoutTable, MessageLinesOfEachRow) {
  struct Row {
    const char* legend;
    int32_t protocolTyp;
    int32_t onlyAlarmNameInMsg1, showMessage4InDisplay;
    const char *combined, *field1, *field2, *number, *text;
    std::vector<std::string> lines;
  } rows[] = {
      {"layout 1: the whole text",
       1,
       0,
       0,
       "Brand Halle 12",
       "x",
       "y",
       "1/2",
       "z",
       {"Msg1=Brand Halle 12"}},
      {"layout 1: split at the first digit",
       1,
       1,
       0,
       "Brand Halle 12",
       "",
       "",
       "",
       "",
       {"Msg1=Brand Halle ", "Msg2=12"}},
      {"layout 1: a split without a digit", 1, 1, 0, "Brand", "", "", "", "", {"Msg1=Brand"}},
      {"layout 2: the second field first, the number",
       2,
       1,
       0,
       "c",
       "Melder",
       "Halle 3",
       "12/3",
       "Tuer",
       {"Msg1=Halle 3Melder", "Msg2=12/3"}},
      {"layout 2: the text right-aligned in ten",
       2,
       0,
       1,
       "c",
       "",
       "",
       "12/3",
       "Tuer",
       {"Msg1=", "Msg2=12/3      Tuer"}},
      // Line ends are the caller's to make blanks: the row gives the texts as they are.
      {"layout 2: the texts as they are",
       2,
       0,
       1,
       "c",
       "a\rb",
       "",
       "1\n2",
       "0123456789x",
       {"Msg1=a\rb", "Msg2=1\n20123456789x"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CDefaultSettings defaults;
    Settings.OnlyAlarmNameInMsg1 = r.onlyAlarmNameInMsg1;
    Settings.ShowMessage4InDisplay = r.showMessage4InDisplay;
    CPanelEvent e{};
    std::snprintf(e.Combined, sizeof e.Combined, "%s", r.combined);
    std::snprintf(e.Field1, sizeof e.Field1, "%s", r.field1);
    std::snprintf(e.Field2, sizeof e.Field2, "%s", r.field2);
    std::snprintf(e.Number, sizeof e.Number, "%s", r.number);
    std::snprintf(e.Text, sizeof e.Text, "%s", r.text);
    const CTelegramLayout* layout = events::FindLayout(r.protocolTyp);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->messageLines(e, Settings), r.lines);
  }
}

TEST(LayoutTable, MessageLinesReadATextWithoutTerminatorToItsCapacityLessOne) {
  CDefaultSettings defaults;
  CPanelEvent e{};
  std::memset(e.Combined, 'A', sizeof e.Combined);
  std::memset(e.Field1, 'B', sizeof e.Field1);
  std::memset(e.Field2, 'C', sizeof e.Field2);
  std::memset(e.Number, 'D', sizeof e.Number);
  EXPECT_EQ(events::FindLayout(1)->messageLines(e, Settings),
            std::vector<std::string>{"Msg1=" + std::string(255, 'A')});
  EXPECT_EQ(events::FindLayout(2)->messageLines(e, Settings),
            (std::vector<std::string>{"Msg1=" + std::string(127, 'C') + std::string(127, 'B'),
                                      "Msg2=" + std::string(127, 'D')}));
}

}  // namespace
