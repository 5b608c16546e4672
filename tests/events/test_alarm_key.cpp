// SPDX-License-Identifier: Apache-2.0
// The alarm key (group or default, event-type offset, detector-line offset
// from the settings file) and the display line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "tests/events/event_frames.h"
#include "tests/support/support.h"

namespace {

using eventtest::Apply;
using eventtest::CDefaultSettings;
using eventtest::CFrame;
using eventtest::CSet;

// Runs the test in a scratch folder whose settings file is TEST.INI, and
// puts working directory, file name and Settings back afterwards.
class InScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null buffer getcwd allocates the result itself, which is why the string is copied and
    // then freed.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    previousDir_ = cwd;
    free(cwd);
    // Copies the whole array, including what follows the terminator, so the restore is byte for
    // byte. It comes before the chdir check because gtest calls TearDown even after a fatal
    // failure in SetUp, and TearDown copies this buffer back.
    std::memcpy(previousName_, SettingsFileName, sizeof previousName_);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // The name is relative, so it refers to the scratch folder only after the chdir above has
    // succeeded.
    std::snprintf(SettingsFileName, sizeof SettingsFileName, "TEST.INI");
  }
  // Runs before the fixture's members are destroyed, so the process has already left the folder
  // when dir_ goes away.
  void TearDown() override {
    std::memcpy(SettingsFileName, previousName_, sizeof previousName_);
    EXPECT_EQ(chdir(previousDir_.c_str()), 0);
  }

  // The MaxMelderFilter value in the file, or "absent".
  std::string FileMaxMelderFilter() const {
    // Reads the file again on each call, so the result shows what the latest lookup wrote. The
    // value stays text: "MaxMelderFilter=-3" gives "-3", which tells a negative limit apart from a
    // missing one.
    std::string text = dir_.Read("TEST.INI");
    size_t at = text.find("MaxMelderFilter=");
    if (at == std::string::npos) return "absent";
    size_t from = at + std::strlen("MaxMelderFilter=");
    // Stops at CR or LF, so both line endings work. If the value is the last thing in the file,
    // end is npos and substr takes the rest.
    size_t end = text.find_first_of("\r\n", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }

  testsupport::CScratchDir dir_;
  CDefaultSettings defaults_;

 private:
  std::string previousDir_;
  char previousName_[sizeof SettingsFileName];
};

// ---- The key ---------------------------------------------------------------

TEST(AlarmKey, GroupDefaultAndEventTypeOffsets) {
  const std::vector<CSet> byGroup = {{&CSettings::UseMGrpAsAlarmKey, 1}};
  const std::vector<CSet> alarmAndInspektion = {{&CSettings::AddOffsetForEventType, 1},
                                                {&CSettings::AddForAlarm, 100},
                                                {&CSettings::AddForInspektion, 1000}};
  struct Row {
    const char* legend;
    uint8_t type, byte11, group;
    int32_t key;
    std::vector<CSet> settings;  // on top of the defaults
  } rows[] = {
      {"defaults: every event gets 8000", 0x01, 0, 0x12, 8000, {}},
      {"UseMGrpAsAlarmKey 2 acts as 0",
       0x01,
       0,
       0x12,
       1234,
       {{&CSettings::UseMGrpAsAlarmKey, 2}, {&CSettings::DefaultAlarmKey, 1234}}},
      {"group 0x12 gives AddOffset + 12", 0x01, 0, 0x12, 7012, byGroup},
      {"group 0x1A gives AddOffset + 1", 0x01, 0, 0x1A, 7001, byGroup},
      {"group 0x9A gives AddOffset alone", 0x01, 0, 0x9A, 7000, byGroup},
      {"group 0x0A gives AddOffset alone", 0x01, 0, 0x0A, 7000, byGroup},
      {"group 0x79 gives AddOffset + 79", 0x01, 0, 0x79, 7079, byGroup},
      {"group 5, AddOffset 10, Alarm offset 100",
       0x01,
       0,
       0x05,
       115,
       {{&CSettings::UseMGrpAsAlarmKey, 1},
        {&CSettings::AddOffset, 10},
        {&CSettings::AddOffsetForEventType, 1},
        {&CSettings::AddForAlarm, 100}}},
      {"0x21 names two types: no offset", 0x21, 1, 0, 8000, alarmAndInspektion},
      {"0x20 gets the Inspektion offset", 0x20, 1, 0, 9000, alarmAndInspektion},
      {"AddOffsetForEventType 0: no offset",
       0x01,
       0,
       0,
       8000,
       {{&CSettings::AddForAlarm, 100}, {&CSettings::AddForRuhe, 5}}},
      {"any non-zero AddOffsetForEventType adds",
       0x01,
       0,
       0,
       8100,
       {{&CSettings::AddOffsetForEventType, -1}, {&CSettings::AddForAlarm, 100}}},
      {"negative default and offset",
       0x01,
       0,
       0,
       -15,
       {{&CSettings::DefaultAlarmKey, -5},
        {&CSettings::AddOffsetForEventType, 1},
        {&CSettings::AddForAlarm, -10}}},
      {"the sum wraps at the top of the 32-bit range",
       0x01,
       0,
       0,
       INT32_MIN,
       {{&CSettings::DefaultAlarmKey, INT32_MAX},
        {&CSettings::AddOffsetForEventType, 1},
        {&CSettings::AddForAlarm, 1}}},
      {"group plus AddOffset wraps too",
       0x01,
       0,
       0x12,
       INT32_MIN + 11,
       {{&CSettings::UseMGrpAsAlarmKey, 1}, {&CSettings::AddOffset, INT32_MAX}}},
      {"the sum wraps at the bottom",
       0x01,
       0,
       0,
       INT32_MAX,
       {{&CSettings::DefaultAlarmKey, INT32_MIN},
        {&CSettings::AddOffsetForEventType, 1},
        {&CSettings::AddForAlarm, -1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CDefaultSettings defaults;
    Apply(r.settings);
    CFrame f(r.type, r.byte11);
    f.Set(12, r.group);
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    ComputeAlarmKey(&e);
    EXPECT_EQ(e.Key, r.key);
  }
}

// Byte 12 holds 0x12, which layout 1 would turn into 6500 + 12. Layout 2 reports the group text as
// "0", so the key is 6500 + 0.
TEST(AlarmKey, Layout2GroupKeyIsAddOffset) {
  CDefaultSettings defaults;
  Settings.ProtocolTyp = 2;
  Settings.UseMGrpAsAlarmKey = 1;
  Settings.AddOffset = 6500;
  CFrame f(0x01);
  f.Set(12, 0x12);  // no group byte in this layout
  CPanelEvent e;
  ASSERT_TRUE(DecodeTelegram(f.data(), &e));
  ComputeAlarmKey(&e);
  EXPECT_EQ(e.Key, 6500);
}

TEST(EventTypeOffset, WholeByteComparedSingleTypesOnly) {
  CDefaultSettings defaults;
  Apply({{&CSettings::AddForRuhe, 1},
         {&CSettings::AddForAlarm, 2},
         {&CSettings::AddForMeldung, 4},
         {&CSettings::AddForVoralarm, 8},
         {&CSettings::AddForStoerung, 16},
         {&CSettings::AddForOrganisation, 32},
         {&CSettings::AddForInspektion, 64},
         {&CSettings::AddForWartung, 128},
         {&CSettings::AddForRevision, -256}});
  struct Row {
    const char* legend;
    uint8_t type;
    int32_t offset;
  } rows[] = {
      {"Ruhe", 0x00, 1},
      {"Alarm", 0x01, 2},
      {"Meldung", 0x02, 4},
      {"Voralarm", 0x04, 8},
      {"Stoerung", 0x08, 16},
      {"Organisation", 0x10, 32},
      {"Inspektion", 0x20, 64},
      {"Wartung", 0x40, 128},
      {"Revision, negative", 0x80, -256},
      {"Alarm and Inspektion", 0x21, 0},
      {"Alarm and Revision", 0x81, 0},
      {"Meldung and Wartung", 0x42, 0},
      {"Organisation and Revision", 0x90, 0},
      {"no type: 0x03", 0x03, 0},
      {"Alarm with bits of no type: 0x23", 0x23, 0},
      {"Wartung with bits of no type: 0x61", 0x61, 0},
      {"0x60", 0x60, 0},
      {"0xFF", 0xFF, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(EventTypeOffset(r.type), r.offset) << r.legend;
}

// ---- Detector-line offsets from the settings file ---------------------------

const char kTwoRanges[] =
    "[MelderFilter]\n"
    "Filter1_From=100\nFilter1_To=199\nFilter1_Offset=5\n"
    "Filter2_From=150\nFilter2_To=250\nFilter2_Offset=9\n";

using MelderLine = InScratchFolder;

TEST_F(MelderLine, RangesFirstMatchWinsAndTheFileKeepsMaxMelderFilter) {
  std::string nineRanges = "[MelderFilter]\n";
  std::string tenRanges = "[MelderFilter]\nMaxMelderFilter=11\n";
  for (int i = 1; i <= 10; ++i) {
    char range[120];
    std::snprintf(range, sizeof range, "Filter%d_From=%d\nFilter%d_To=%d\nFilter%d_Offset=%d\n", i,
                  i * 1000, i, i * 1000 + 999, i, i);
    if (i <= 9) nineRanges += range;
    tenRanges += range;
  }
  // The two ranges below a MaxMelderFilter of `max`.
  auto withMax = [](const char* max) {
    return std::string("[MelderFilter]\nMaxMelderFilter=") + max + "\n" +
           (kTwoRanges + std::strlen("[MelderFilter]\n"));
  };
  // Ten ranges in a file whose MaxMelderFilter is absent: range 10 is never read.
  std::string tenDefault = "[MelderFilter]\n" + tenRanges.substr(tenRanges.find("Filter1_"));
  struct Row {
    const char* legend;
    std::string file;
    int32_t number;
    int32_t offset;
    const char* fileMax;  // MaxMelderFilter in the file afterwards
  } rows[] = {
      {"inside range 1 only", kTwoRanges, 120, 5, "10"},
      {"in both: the first wins", kTwoRanges, 160, 5, "10"},
      {"lower end included", kTwoRanges, 100, 5, "10"},
      {"upper end of range 1 included", kTwoRanges, 199, 5, "10"},
      {"in range 2 only", kTwoRanges, 200, 9, "10"},
      {"upper end of range 2", kTwoRanges, 250, 9, "10"},
      {"below every range", kTwoRanges, 99, 0, "10"},
      {"above every range", kTwoRanges, 251, 0, "10"},
      {"range 1 with From 0 ends the list",
       "[MelderFilter]\nFilter1_From=0\nFilter1_To=199\nFilter1_Offset=5\n"
       "Filter2_From=150\nFilter2_To=250\nFilter2_Offset=9\n",
       200, 0, "10"},
      {"range 1 absent ends the list",
       "[MelderFilter]\nFilter2_From=150\nFilter2_To=250\nFilter2_Offset=9\n", 200, 0, "10"},
      {"MaxMelderFilter 2 examines range 1 alone", withMax("2"), 200, 0, "2"},
      {"MaxMelderFilter 2, range 1 matches", withMax("2"), 120, 5, "2"},
      {"MaxMelderFilter 1 examines none", withMax("1"), 120, 0, "1"},
      {"MaxMelderFilter 0 examines none", withMax("0"), 120, 0, "0"},
      {"MaxMelderFilter -3 examines none", withMax("-3"), 120, 0, "-3"},
      {"nine ranges: the ninth is read", nineRanges, 9500, 9, "10"},
      {"default 10: the tenth range is not read", tenDefault, 10500, 0, "10"},
      {"MaxMelderFilter 11: the tenth range is read", tenRanges, 10500, 10, "11"},
      {"To below From never matches",
       "[MelderFilter]\nFilter1_From=200\nFilter1_To=100\nFilter1_Offset=5\n"
       "Filter2_From=1\nFilter2_To=1000\nFilter2_Offset=7\n",
       150, 7, "10"},
      {"a matching range without Offset gives 0",
       "[MelderFilter]\nFilter1_From=100\nFilter1_To=199\n"
       "Filter2_From=100\nFilter2_To=199\nFilter2_Offset=7\n",
       150, 0, "10"},
      {"negative ranges and offsets",
       "[MelderFilter]\nFilter1_From=-10\nFilter1_To=-1\nFilter1_Offset=-3\n", -5, -3, "10"},
      {"detector 0 against a range from 0 is never reached",
       "[MelderFilter]\nFilter1_From=0\nFilter1_To=10\nFilter1_Offset=3\n", 0, 0, "10"},
      {"an empty file", "", 150, 0, "10"},
      {"the saturated detector value",
       "[MelderFilter]\nFilter1_From=2000000000\nFilter1_To=2147483647\nFilter1_Offset=4\n",
       INT32_MAX, 4, "10"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    dir_.Write("TEST.INI", r.file);
    EXPECT_EQ(MelderLineOffset(r.number), r.offset);
    EXPECT_EQ(FileMaxMelderFilter(), r.fileMax);
  }
}

// Two lookups of the same number with an edit between them: a result or range table kept from the
// first would still give 5.
TEST_F(MelderLine, AnEditAppliesToTheNextLookup) {
  dir_.Write("TEST.INI", kTwoRanges);
  EXPECT_EQ(MelderLineOffset(160), 5);
  // Starts from the file as the first lookup left it, so the edit changes one offset and keeps the
  // MaxMelderFilter line.
  std::string edited = dir_.Read("TEST.INI");
  size_t at = edited.find("Filter1_Offset=5");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, std::strlen("Filter1_Offset=5"), "Filter1_Offset=42");
  dir_.Write("TEST.INI", edited);
  EXPECT_EQ(MelderLineOffset(160), 42);
}

TEST_F(MelderLine, AFileThatCannotBeOpenedGivesZero) {
  // A directory in the file's place binds root too.
  dir_.MakeDir("TEST.INI");
  // 160 would get 5 from the ranges used above, but an unreadable file must count as no offset
  // rather than as an error.
  EXPECT_EQ(MelderLineOffset(160), 0);

  // The key keeps its other parts.
  Settings.ProtocolTyp = 2;
  Settings.UseMelderLineFilter = 1;
  CFrame f(0x01);
  // The nibbles 1, 6, 0 and B make detector 160, as B ends the digits. The filter is on, yet the
  // key must stay at the default 8000.
  f.Set(30, 0x16).Set(31, 0x0B);
  CPanelEvent e;
  ASSERT_TRUE(DecodeTelegram(f.data(), &e));
  ComputeAlarmKey(&e);
  EXPECT_EQ(e.Key, 8000);
}

// Checks the path from telegram bytes through the number text to the range lookup. Each nibble is
// one digit and B ends them: 0x20 0x0B gives 200, which lies above range 1 and gets 9 from range
// 2, so the key is 8000 + 9.
TEST_F(MelderLine, KeyOfLayout2AddsTheOffsetOfTheDetectorValue) {
  dir_.Write("TEST.INI", kTwoRanges);
  struct Row {
    const char* legend;
    // width pads the number text, for instance to "0160", which still reads as 160 and finds the
    // same range.
    int32_t width, useFilter, protocol;
    uint8_t digits[3];
    int32_t key;
  } rows[] = {
      {"detector 160: range 1", 0, 1, 2, {0x16, 0x0B, 0xBB}, 8005},
      {"width 4 pads, atoi still reads 160", 4, 1, 2, {0x16, 0x0B, 0xBB}, 8005},
      {"detector 200: range 2", 3, 1, 2, {0x20, 0x0B, 0xBB}, 8009},
      {"detector 99: no range", 0, 1, 2, {0x99, 0xBB, 0xBB}, 8000},
      {"filter off: no offset", 0, 0, 2, {0x16, 0x0B, 0xBB}, 8000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    // The fixture's defaults_ is built once per test, so the loop has to reset Settings itself
    // between rows.
    eventtest::ResetSettings();
    Settings.ProtocolTyp = r.protocol;
    Settings.UseMelderLineFilter = r.useFilter;
    Settings.LengthMeldungsNummerToAdd = r.width;
    CFrame f(0x01);
    // Byte 35 is the sub-number 3. It shows in the number text but does not change the key.
    f.Set(30, r.digits[0]).Set(31, r.digits[1]).Set(32, r.digits[2]).Set(33, 0xBB);
    f.Set(34, 0xBB).Set(35, 0x03);
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    ComputeAlarmKey(&e);
    EXPECT_EQ(e.Key, r.key) << e.Number;
  }
}

// The lookup creates the file and writes to it, so whether the file exists shows whether a lookup
// took place.
TEST_F(MelderLine, Layout1NeverOpensTheFile) {
  Settings.ProtocolTyp = 1;
  Settings.UseMelderLineFilter = 1;
  CFrame f(0x01);
  CPanelEvent e;
  ASSERT_TRUE(DecodeTelegram(f.data(), &e));
  ComputeAlarmKey(&e);
  EXPECT_EQ(e.Key, 8000);
  // Opening would have made the missing file.
  EXPECT_FALSE(dir_.Exists("TEST.INI"));

  // The same with layout 2 does open it, and writes MaxMelderFilter.
  Settings.ProtocolTyp = 2;
  ASSERT_TRUE(DecodeTelegram(f.data(), &e));
  ComputeAlarmKey(&e);
  // The same frame and event now go through layout 2. The 10 in the new file proves that the
  // lookup ran.
  EXPECT_EQ(FileMaxMelderFilter(), "10");
}

// ---- The display line --------------------------------------------------------

CPanelEvent EventAt(int day, int month, int hour, int minute) {
  // Starts from a value-initialised event, so fields a test does not set hold no leftover data.
  // The year stays unset because the display line does not show it.
  CPanelEvent e{};
  e.Time.tm_mday = day;
  // tm_mon counts from 0: month 3 is stored as 2 and must be printed as 03.
  e.Time.tm_mon = month - 1;
  e.Time.tm_hour = hour;
  e.Time.tm_min = minute;
  return e;
}

TEST(DisplayLine, BothLayoutsAndTheirFieldOrder) {
  struct Row {
    const char* legend;
    int32_t protocol;
    int day, month, hour, minute;
    const char* mgrp;
    int32_t key;
    // Layout 1 joins field1, field2 and field3 with slashes; layout 2 joins field2, field1 and
    // number. Empty parts keep their slashes, so three empty ones give "//". Rows fill the part
    // that their layout leaves out, to show that it stays out.
    const char *field1, *field2, *field3, *number;
    const char* line;
  } rows[] = {
      {"layout 1", 1, 5, 3, 9, 7, "12", 8000, "Melder 12", "Halle 3", "", "",
       "05.03 09:07  Mgrp:12 Alr:8000 Msg:Melder 12/Halle 3/"},
      {"layout 1 shows Field3, not Number", 1, 31, 12, 23, 59, "ffffff9a", 7000, "a", "b", "c",
       "1/2", "31.12 23:59  Mgrp:ffffff9a Alr:7000 Msg:a/b/c"},
      {"layout 2: second field first, then Number", 2, 1, 1, 0, 0, "0", 8005, "Melder", "Halle 3",
       "unused", "123/7", "01.01 00:00  Mgrp:0 Alr:8005 Msg:Halle 3/Melder/123/7"},
      {"a negative key keeps its minus sign", 1, 5, 3, 9, 7, "5", -42, "", "", "", "",
       "05.03 09:07  Mgrp:5 Alr:-42 Msg://"},
      {"the lowest key", 2, 5, 3, 9, 7, "0", INT32_MIN, "", "", "", "0/0",
       "05.03 09:07  Mgrp:0 Alr:-2147483648 Msg://0/0"},
      {"other layouts use the order of layout 1", 0, 5, 3, 9, 7, "", 0, "", "", "", "",
       "05.03 09:07  Mgrp: Alr:0 Msg://"},
      {"a CR or LF from the panel becomes a blank", 1, 5, 3, 9, 7, "12", 8000, "Mel\rder",
       "Hal\nle", "x\r\n", "", "05.03 09:07  Mgrp:12 Alr:8000 Msg:Mel der/Hal le/x  "},
      {"other control bytes stay for the host to show", 1, 5, 3, 9, 7, "12", 1, "a\x01", "\x7F", "",
       "", "05.03 09:07  Mgrp:12 Alr:1 Msg:a\x01/\x7F/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CDefaultSettings defaults;
    Settings.ProtocolTyp = r.protocol;
    // Fills the event by hand instead of decoding a telegram, so the time is fixed and the whole
    // line can be compared.
    CPanelEvent e = EventAt(r.day, r.month, r.hour, r.minute);
    std::snprintf(e.Mgrp, sizeof e.Mgrp, "%s", r.mgrp);
    e.Key = r.key;
    std::snprintf(e.Field1, sizeof e.Field1, "%s", r.field1);
    std::snprintf(e.Field2, sizeof e.Field2, "%s", r.field2);
    std::snprintf(e.Field3, sizeof e.Field3, "%s", r.field3);
    std::snprintf(e.Number, sizeof e.Number, "%s", r.number);
    FormatDisplayLine(&e);
    EXPECT_STREQ(e.Display, r.line);
  }
}

// Uses the longest value of each part: 47 characters up to and including "Msg:", three fields of
// 127 and two slashes, 430 characters in all. A shorter Display buffer would cut the line and fail
// the comparison.
TEST(DisplayLine, FullFieldsFitTheLine) {
  CDefaultSettings defaults;
  CPanelEvent e = EventAt(5, 3, 9, 7);
  std::snprintf(e.Mgrp, sizeof e.Mgrp, "ffffff9a");
  e.Key = INT32_MIN;
  for (char* f : {e.Field1, e.Field2, e.Field3}) {
    // 127 bytes and the terminator are the most that a decoded field holds.
    std::memset(f, 'x', 127);
    f[127] = '\0';
  }
  FormatDisplayLine(&e);
  std::string expected = "05.03 09:07  Mgrp:ffffff9a Alr:-2147483648 Msg:" + std::string(127, 'x') +
                         "/" + std::string(127, 'x') + "/" + std::string(127, 'x');
  EXPECT_EQ(e.Display, expected);
}

TEST(DisplayLine, FromADecodedLayout1Telegram) {
  CDefaultSettings defaults;
  CFrame f(0x01);
  f.Set(12, 0x12).Put(58, "Melder 12").Put(67, "Halle 3");
  CPanelEvent e;
  ASSERT_TRUE(DecodeTelegram(f.data(), &e));
  ComputeAlarmKey(&e);
  FormatDisplayLine(&e);
  char prefix[32];
  // Decoding stamps the event with the current time, so the expected prefix is built from e.Time
  // instead of being written out.
  std::snprintf(prefix, sizeof prefix, "%02d.%02d %02d:%02d", e.Time.tm_mday, e.Time.tm_mon + 1,
                e.Time.tm_hour, e.Time.tm_min);
  EXPECT_EQ(std::string(e.Display),
            std::string(prefix) + "  Mgrp:12 Alr:8000 Msg:Melder 12/Halle 3/");
}

}  // namespace
