// SPDX-License-Identifier: Apache-2.0
// The texts of an event's outputs as pure functions, without files: the
// golden files byte for byte, the squeezed text, the message files'
// entries and the status line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "events/event_texts.h"
#include "frame/settings.h"
#include "tests/events/golden_events.h"

namespace {

using goldenevents::Golden;

// Compares the builders' return values with literal strings or golden files, on events that live
// only in memory. Most tests start from a value-initialised event and fill in just the texts they
// need, so an unset number prints as 0 and an unset text is empty. Settings are passed as an
// argument, which keeps the tests independent of each other. This helper cuts at the field's
// capacity and terminates the text, so the case without a terminator has to fill the field itself.
CPanelEvent WithCombined(const char* combined) {
  CPanelEvent e{};
  std::snprintf(e.Combined, sizeof e.Combined, "%s", combined);
  return e;
}

TEST(EventTexts, EachGoldenEventGivesItsGoldenFile) {
  for (const goldenevents::CGoldenEvent& g : goldenevents::GoldenEvents()) {
    SCOPED_TRACE(std::string(g.legend) + " (" + g.file + ")");
    // Fresh settings for each event, so that nothing one Apply sets carries over to the next.
    CSettings settings{};
    g.Apply(&settings);
    const CPanelEvent e = g.Event();
    EXPECT_EQ(g.IsMsg() ? events::MsgText(e, settings) : events::AlrText(e), Golden(g.file));
  }
}

// A blank goes when another blank follows it. A tab is no blank: it is kept and separates two
// runs, so "B  \t  C" keeps one blank on either side.
TEST(EventTexts, SqueezedKeepsTheLastBlankOfEachRun) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Melder  12   Halle ", "Melder 12 Halle "},
      {"   ", " "},
      {"", ""},
      {"  a", " a"},
      {"A\t\tB  \t  C", "A\t\tB \t C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(events::Squeezed(c.in), c.out);
  }
}

// The three entries of INI mode: the squeezed text, its first 14
// characters and what follows its 15th, each between quotes.
TEST(EventTexts, MessageEntriesOfBothSettings) {
  CSettings settings{};
  settings.Write2ndMsgToIni = 1;
  // Squeezing comes before the cut: four leading blanks become one, which counts as the first
  // character, so N is the 15th and is in neither part, leaving "OP" as the second.
  const struct {
    const char* combined;
    const char* all;
    const char* first;
    const char* second;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQRST", "\"ABCDEFGHIJKLMNOPQRST\"", "\"ABCDEFGHIJKLMN\"", "\"PQRST\""},
      {"ABCDEFGHIJKLMNO", "\"ABCDEFGHIJKLMNO\"", "\"ABCDEFGHIJKLMN\"", "\"\""},
      {"    ABCDEFGHIJKLMNOP", "\" ABCDEFGHIJKLMNOP\"", "\" ABCDEFGHIJKLM\"", "\"OP\""},
      {"", "\"\"", "\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combined);
    std::vector<events::CMessageEntry> entries =
        events::MessageEntries(WithCombined(c.combined), settings);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_STREQ(entries[0].file, "kjamsg.ini");
    EXPECT_EQ(entries[0].value, c.all);
    EXPECT_STREQ(entries[1].file, "kjamsg1.ini");
    EXPECT_EQ(entries[1].value, c.first);
    EXPECT_STREQ(entries[2].file, "kjamsg2.ini");
    EXPECT_EQ(entries[2].value, c.second);
  }
  settings.Write2ndMsgToIni = 0;
  std::vector<events::CMessageEntry> alone = events::MessageEntries(WithCombined("a  b"), settings);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_STREQ(alone[0].file, "kjamsg.ini");
  EXPECT_EQ(alone[0].value, "\"a b\"");
  EXPECT_EQ(events::MessageKeyName(-5), "-5");
}

// A combined text of all 255 characters: the quoted value keeps both quotes
// around 253 of them.
TEST(EventTexts, AFullTextIsCutSoThatTheQuotesStay) {
  CPanelEvent e{};
  std::memset(e.Combined, 'A', sizeof e.Combined);  // no terminator
  CSettings settings{};
  settings.Write2ndMsgToIni = 1;
  std::vector<events::CMessageEntry> entries = events::MessageEntries(e, settings);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].value, "\"" + std::string(253, 'A') + "\"");
  // 255 - 15 = 240: the second part is taken from the whole squeezed text; from the 253 characters
  // kept above it would be 238.
  EXPECT_EQ(entries[2].value, "\"" + std::string(240, 'A') + "\"");
  e.Key = 9;
  EXPECT_EQ(events::AlrText(e), Golden("oversized.ALR"));
}

// CR and LF each become a blank of their own, so "\r\n" gives two and the length stays the same.
TEST(EventTexts, LineBreaksBecomeBlanksInEveryText) {
  CPanelEvent e = WithCombined("a\r\nb");
  std::snprintf(e.Display, sizeof e.Display, "Alarm\r\nfake status");
  EXPECT_EQ(events::StatusLine(e), "Alarm  fake status");
  EXPECT_EQ(events::AlrText(e), "0\na  b\n0\n0\n0\n0\n");
  CSettings settings{};
  EXPECT_EQ(events::MsgText(e, settings), "a  b\n[Messages]\n");
  // The limit counts input characters: the line break is the second and is replaced, the y is past
  // it.
  EXPECT_EQ(events::OneLine("x\ny", 2), "x ");
}

}  // namespace
