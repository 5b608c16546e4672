// SPDX-License-Identifier: Apache-2.0
// Acceptance, suppression and field extraction of event telegrams, and the
// orvaldix decode command that runs them on a telegram given in hex.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "frame/settings.h"
#include "tests/events/event_frames.h"
#include "tests/support/support.h"

namespace {

using eventtest::Apply;
using eventtest::CDefaultSettings;
using eventtest::CFrame;
using eventtest::CSet;
using eventtest::Terminated;

// Reads the refusal text for a frame. The buffer starts uninitialised, and the accepted rows
// compare the result with "", so ExplainRejection has to terminate it even when there is nothing
// to explain.
std::string RejectionOf(const CFrame& f) {
  char reason[160];
  events::ExplainRejection(f.data(), reason, sizeof reason);
  return reason;
}

// ---- Acceptance ------------------------------------------------------------

TEST(Acceptance, ChecksBytesFourAndNineWhateverElseTheFrameHolds) {
  // One frame per row, with the two check bytes overwritten. When both are wrong the reason names
  // byte 4, so byte 4 is tested before byte 9. The expected reason is empty exactly where the
  // frame is accepted.
  struct Row {
    const char* legend;
    uint8_t byte4, byte9;
    bool accepted;
    const char* reason;
  } rows[] = {
      {"both check bytes right", 0x03, 0x11, true, ""},
      {"byte 4 zero", 0x00, 0x11, false, "byte 4 is 0x00, not 0x03"},
      {"byte 4 one off", 0x02, 0x11, false, "byte 4 is 0x02, not 0x03"},
      {"byte 9 wrong", 0x03, 0x12, false, "byte 9 is 0x12, not 0x11"},
      {"byte 9 high bit", 0x03, 0x91, false, "byte 9 is 0x91, not 0x11"},
      {"both wrong: byte 4 is named", 0xFF, 0x00, false, "byte 4 is 0xFF, not 0x03"},
  };
  CDefaultSettings defaults;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    // Byte 11 set, so that no suppression switch plays a part.
    CFrame f(0x01, 0x01);
    // Set and Put return the frame, so the calls chain. Rows that expect acceptance write the same
    // values the frame already has to hold for other tests to pass.
    f.Set(4, r.byte4).Set(9, r.byte9).Put(58, "Melder 12");
    CPanelEvent e;
    EXPECT_EQ(DecodeTelegram(f.data(), &e), r.accepted);
    EXPECT_EQ(RejectionOf(f), r.reason);
  }
}

TEST(Acceptance, AFrameAllZeroAfterStxAndLengthIsRefused) {
  CDefaultSettings defaults;
  std::vector<unsigned char> frame(1024, 0);
  frame[0] = 0x02;
  frame[1] = 0x0C;
  CPanelEvent e;
  // Filling the event with 'x' leaves no zero byte in any text. An empty Combined or Display
  // afterwards can therefore only come from DecodeTelegram having cleared it, although it returned
  // false.
  std::memset(&e, 'x', sizeof e);
  EXPECT_FALSE(DecodeTelegram(frame.data(), &e));
  // A refused frame leaves no stale text behind.
  EXPECT_STREQ(e.Combined, "");
  EXPECT_STREQ(e.Display, "");
}

// ---- Suppression -----------------------------------------------------------

TEST(Suppression, TypeByteAndByteElevenUnderSeveralSwitchSettings) {
  // The nine suppression switches, all cleared. It serves as the base for rows that need to see
  // the effect of a single switch, because most types are suppressed under the defaults.
  const std::vector<CSet> allOff = {
      {&CSettings::IgnoreRuhe, 0},       {&CSettings::IgnoreAlarm, 0},
      {&CSettings::IgnoreMeldung, 0},    {&CSettings::IgnoreVoralarm, 0},
      {&CSettings::IgnoreStoerung, 0},   {&CSettings::IgnoreVoralarmOrganisation, 0},
      {&CSettings::IgnoreInspektion, 0}, {&CSettings::IgnoreWartung, 0},
      {&CSettings::IgnoreRevision, 0}};
  // A type byte of 0x20, 0x40 or 0x80 has zero low bits and is first reported as Ruhe. Clearing
  // IgnoreRuhe is what lets the Inspektion, Wartung and Revision checks become visible under the
  // defaults.
  const std::vector<CSet> ruheOff = {{&CSettings::IgnoreRuhe, 0}};
  // Appends the extra switches after the zeros, so a switch appears twice in the list. The rows
  // rely on Apply assigning in list order, the later value winning.
  auto allOffBut = [&](std::vector<CSet> extra) {
    std::vector<CSet> v = allOff;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // The rows treat the type byte as two parts, the low five bits and the high three, each compared
  // as a whole. 0x21 is Alarm (0x01) and Inspektion (0x20), so either switch suppresses it. 0x63
  // splits into 0x03 and 0x60, neither of which names a type, so it passes even with the default
  // switches. 0x60 has low bits 0 and is Ruhe.
  struct Row {
    const char* legend;
    uint8_t type, byte11;
    // The text also carries the value of the switch that decided, as stored: IgnoreWartung=-7
    // shows that a non-zero test is made, not a comparison with 1.
    const char* reason;          // "" when the event passes
    std::vector<CSet> switches;  // on top of the defaults
  } rows[] = {
      {"defaults: Alarm passes", 0x01, 0, "", {}},
      {"defaults: Ruhe", 0x00, 0, "suppressed as Ruhe by IgnoreRuhe=1", {}},
      {"defaults: Meldung", 0x02, 0, "suppressed as Meldung by IgnoreMeldung=1", {}},
      {"defaults: Voralarm", 0x04, 0, "suppressed as Voralarm by IgnoreVoralarm=1", {}},
      {"defaults: Stoerung", 0x08, 0, "suppressed as Stoerung by IgnoreStoerung=1", {}},
      {"defaults: Organisation",
       0x10,
       0,
       "suppressed as Organisation by IgnoreVoralarmOrganisation=1",
       {}},
      {"defaults: 0x20 names Ruhe first", 0x20, 0, "suppressed as Ruhe by IgnoreRuhe=1", {}},
      {"defaults: 0x40", 0x40, 0, "suppressed as Ruhe by IgnoreRuhe=1", {}},
      {"defaults: 0x80", 0x80, 0, "suppressed as Ruhe by IgnoreRuhe=1", {}},
      {"defaults: 0x03 names no type", 0x03, 0, "", {}},
      {"defaults: 0x63 names no type", 0x63, 0, "", {}},
      {"defaults: 0x60 is Ruhe by its low bits", 0x60, 0, "suppressed as Ruhe by IgnoreRuhe=1", {}},
      {"Ruhe on, Inspektion off: 0x20 still Ruhe",
       0x20,
       0,
       "suppressed as Ruhe by IgnoreRuhe=1",
       {{&CSettings::IgnoreRuhe, 1}, {&CSettings::IgnoreInspektion, 0}}},
      {"Ruhe off: 0x20 is Inspektion", 0x20, 0, "suppressed as Inspektion by IgnoreInspektion=1",
       ruheOff},
      {"Ruhe off: 0x40 is Wartung", 0x40, 0, "suppressed as Wartung by IgnoreWartung=1", ruheOff},
      {"Ruhe off: 0x80 is Revision", 0x80, 0, "suppressed as Revision by IgnoreRevision=1",
       ruheOff},
      {"0x21 with IgnoreAlarm alone", 0x21, 0, "suppressed as Alarm by IgnoreAlarm=1",
       allOffBut({{&CSettings::IgnoreAlarm, 1}})},
      {"0x21 with IgnoreInspektion alone", 0x21, 0,
       "suppressed as Inspektion by IgnoreInspektion=1",
       allOffBut({{&CSettings::IgnoreInspektion, 1}})},
      {"0x21 with both clear", 0x21, 0, "", allOff},
      {"0x81 with IgnoreRevision alone", 0x81, 0, "suppressed as Revision by IgnoreRevision=1",
       allOffBut({{&CSettings::IgnoreRevision, 1}})},
      {"Voralarm has its own switch", 0x04, 0, "",
       allOffBut({{&CSettings::IgnoreVoralarmOrganisation, 1}})},
      {"Organisation has its own switch", 0x10, 0, "",
       allOffBut({{&CSettings::IgnoreVoralarm, 1}})},
      {"any non-zero switch counts", 0x40, 0, "suppressed as Wartung by IgnoreWartung=-7",
       allOffBut({{&CSettings::IgnoreWartung, -7}})},
      {"IgnoreAlarm set: Alarm suppressed",
       0x01,
       0,
       "suppressed as Alarm by IgnoreAlarm=2",
       {{&CSettings::IgnoreAlarm, 2}}},
      {"byte 11 set lets Ruhe through", 0x00, 1, "", {}},
      {"byte 11 0x80 lets 0x60 through", 0x60, 0x80, "", {}},
      {"byte 11 set, IgnoreAlarm set", 0x01, 0xFF, "", {{&CSettings::IgnoreAlarm, 1}}},
      {"all switches off: Ruhe passes", 0x00, 0, "", allOff},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    // Has to be constructed before Apply, and anew for each row. Settings is shared by the whole
    // program, and one row's switches would otherwise still be set when the next row decodes.
    CDefaultSettings defaults;
    Apply(r.switches);
    CFrame f(r.type, r.byte11);
    CPanelEvent e;
    // Acceptance is derived from the reason column, which ties the two functions together:
    // DecodeTelegram must return true exactly when ExplainRejection has nothing to say.
    EXPECT_EQ(DecodeTelegram(f.data(), &e), r.reason[0] == '\0');
    EXPECT_EQ(RejectionOf(f), r.reason);
  }
}

TEST(Suppression, ByteElevenNonZeroLetsEveryTypeByteThroughWithAllSwitchesOn) {
  CDefaultSettings defaults;
  // Walks pointers to members, so that one loop can turn on every switch, including IgnoreAlarm,
  // which is off by default.
  for (int32_t CSettings::*s :
       {&CSettings::IgnoreRuhe, &CSettings::IgnoreAlarm, &CSettings::IgnoreMeldung,
        &CSettings::IgnoreVoralarm, &CSettings::IgnoreStoerung,
        &CSettings::IgnoreVoralarmOrganisation, &CSettings::IgnoreInspektion,
        &CSettings::IgnoreWartung, &CSettings::IgnoreRevision})
    Settings.*s = 1;
  for (int type = 0; type < 256; ++type) {
    CFrame f(static_cast<uint8_t>(type), 0x01);
    CPanelEvent e;
    EXPECT_TRUE(DecodeTelegram(f.data(), &e)) << "type byte " << type;
    // Compared as a number up to 255. A TypeByte held as a signed char would turn 0x80 into -128
    // and fail from there on.
    EXPECT_EQ(e.TypeByte, type);
  }
}

// ---- Layout 1 --------------------------------------------------------------

TEST(Layout1, FieldsAtTheDefaultPlacesWithTheirBlanks) {
  CDefaultSettings defaults;
  CFrame f(0x01);
  // The default fields touch: 58 + 9 = 67, 67 + 9 = 76 and 76 + 9 = 85. No zero byte stands
  // between them, so only the configured lengths separate them, and the text put at 85 must not
  // show up in Field3.
  f.Set(12, 0x12).Put(58, "Melder 12").Put(67, "Halle 3  ").Put(76, "OG Nord  ");
  f.Put(85, "beyond the third field");
  CPanelEvent e;
  // Taken on both sides of the decode, because the event is stamped with the current local time
  // and the exact second cannot be known beforehand.
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(DecodeTelegram(f.data(), &e));
  std::time_t after = std::time(nullptr);
  EXPECT_STREQ(e.Mgrp, "12");
  EXPECT_STREQ(e.Field1, "Melder 12");
  EXPECT_STREQ(e.Field2, "Halle 3  ");
  EXPECT_STREQ(e.Field3, "OG Nord  ");
  EXPECT_STREQ(e.Combined, "Melder 12Halle 3  OG Nord  ");
  EXPECT_STREQ(e.Number, "");
  EXPECT_STREQ(e.Text, "");
  EXPECT_EQ(e.Key, 0);
  EXPECT_EQ(e.TypeByte, 0x01);
  // The display line is the alarm key's work, after decoding.
  EXPECT_STREQ(e.Display, "");
  // mktime may normalise the structure it is given, so it works on a copy and the event stays as
  // decoded.
  std::tm t = e.Time;
  std::time_t decoded = std::mktime(&t);
  EXPECT_GE(decoded, before);
  EXPECT_LE(decoded, after);
}

// A field ends at its configured length or at its first zero byte, whichever comes first. Combined
// is built from the shortened fields without filling up the gap, so "Melder" and "H" give
// "MelderH".
TEST(Layout1, FieldPlacingAndZeroBytes) {
  struct Row {
    const char* legend;
    std::vector<CSet> placing;
    // Held as std::string and not as a C string, because one row has a zero byte inside its data:
    // "Mel\0er 12" is built with an explicit length of 9, or it would stop after "Mel".
    std::vector<std::pair<int, std::string>> bytes;
    // Worked values for the placed rows: Field3 at 102 with length 3 reads "CDE" out of the text
    // that starts at 100, so fields may overlap. Field1 at 1015 with length 9 ends at 1015 + 9 =
    // 1024, exactly the frame size. Of the 130 bytes at 300, 127 are taken, which with the
    // terminator makes 128.
    std::string field1, field2, field3, combined;
  } rows[] = {
      {"a zero byte at 61 ends the first field only",
       {},
       {{58, std::string("Mel\0er 12", 9)}, {67, "Halle 3  "}, {76, "OG Nord  "}},
       "Mel",
       "Halle 3  ",
       "OG Nord  ",
       "MelHalle 3  OG Nord  "},
      {"Len1 0: the first field is empty",
       {{&CSettings::Len1, 0}},
       {{58, "Melder 12"}, {67, "Halle 3  "}, {76, "OG Nord  "}},
       "",
       "Halle 3  ",
       "OG Nord  ",
       "Halle 3  OG Nord  "},
      {"fields end early at their zero bytes",
       {},
       {{58, "Melder"}, {67, "H"}, {76, ""}},
       "Melder",
       "H",
       "",
       "MelderH"},
      {"configured places, overlapping and out of order",
       {{&CSettings::Pos1, 200},
        {&CSettings::Len1, 4},
        {&CSettings::Pos2, 100},
        {&CSettings::Len2, 12},
        {&CSettings::Pos3, 102},
        {&CSettings::Len3, 3}},
       {{100, "ABCDEFGHIJKLMNOP"}, {200, "wxyz0123"}},
       "wxyz",
       "ABCDEFGHIJKL",
       "CDE",
       "wxyzABCDEFGHIJKLCDE"},
      {"a field that ends at the last byte of the buffer",
       {{&CSettings::Pos1, 1015}, {&CSettings::Len1, 9}},
       {{1015, "123456789"}},
       "123456789",
       "",
       "",
       "123456789"},
      {"the longest field: 127 bytes",
       {{&CSettings::Pos1, 300}, {&CSettings::Len1, 127}},
       {{300, std::string(130, 'a')}},
       std::string(127, 'a'),
       "",
       "",
       std::string(127, 'a')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CDefaultSettings defaults;
    Apply(r.placing);
    CFrame f(0x01);
    for (const auto& b : r.bytes) f.Put(b.first, b.second);
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    EXPECT_EQ(e.Field1, r.field1);
    EXPECT_EQ(e.Field2, r.field2);
    EXPECT_EQ(e.Field3, r.field3);
    EXPECT_EQ(e.Combined, r.combined);
  }
}

// The group byte is widened as a signed value before it is printed in hexadecimal. 0x7F stays
// "7f", but 0x9A is -102 and becomes 0xFFFFFF9A, hence "ffffff9a". There is no leading zero
// either: 0x05 gives "5". Mgrp must have room for eight digits and the terminator.
TEST(Layout1, GroupTextIsTheByteAsSignedHexadecimal) {
  struct Row {
    uint8_t group;
    const char* mgrp;
  } rows[] = {{0x12, "12"}, {0x05, "5"},        {0x00, "0"},        {0x1A, "1a"},
              {0x7F, "7f"}, {0x9A, "ffffff9a"}, {0x80, "ffffff80"}, {0xFF, "ffffffff"}};
  CDefaultSettings defaults;
  for (const Row& r : rows) {
    CFrame f(0x01);
    f.Set(12, r.group);
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    EXPECT_STREQ(e.Mgrp, r.mgrp) << "group byte " << int(r.group);
  }
}

// ---- Layout 2 --------------------------------------------------------------

// Block contents of full length, so that no zero byte ends them, over a
// background of '#': a block read at a wrong offset shows '#' or a neighbour.
const std::string kText1 = "Tuer offen Raum 101.";                    // 20 bytes
const std::string kF1 = "Melder 12";                                  // 9
const std::string kF2 = "Halle 3 N";                                  // 9
// Fills the last nine bytes of the 27-byte fields block. Layout 2 leaves Field3 empty, so this
// text must not appear in the event, yet it still moves the following block on.
const std::string kF3 = "third....";                                  // 9, not used
const std::string kText2 = "Brandschutztuer schliesst nicht selbst";  // 38

TEST(Layout2, BlockPlacingForEachMask) {
  // The offsets in the table are counted from these lengths. Each size includes the terminating
  // zero, so 21 and 39 stand for 20 and 38 bytes. Editing a text to another length stops the build
  // here instead of shifting blocks unnoticed.
  static_assert(sizeof "Tuer offen Raum 101." == 21);
  static_assert(sizeof "Brandschutztuer schliesst nicht selbst" == 39);
  struct Row {
    const char* legend;
    uint8_t mask;
    // Blocks follow each other from byte 58, and an absent one takes no space. Bit 0 adds 20
    // bytes, bit 1 adds 27 and bit 2 adds 6 that are skipped. For mask 0x0F the second text part
    // is at 58 + 20 + 27 + 6 = 111; for 0x0C it is at 58 + 6 = 64.
    int text1At, fieldsAt, text2At;  // -1: block absent
  } rows[] = {
      {"mask 0: no block", 0x00, -1, -1, -1},
      {"mask 0x01: first text part", 0x01, 58, -1, -1},
      {"mask 0x02: fields at 58", 0x02, -1, 58, -1},
      {"mask 0x04: only room", 0x04, -1, -1, -1},
      {"mask 0x08: second text part at 58", 0x08, -1, -1, 58},
      {"mask 0x0A: second part after the fields", 0x0A, -1, 58, 85},
      {"mask 0x0B: 58, 78/87, 105", 0x0B, 58, 78, 105},
      {"mask 0x0C: second part after the unused block", 0x0C, -1, -1, 64},
      {"mask 0x0F: second part at 111", 0x0F, 58, 78, 111},
      {"mask 0xFB: bits 4 to 7 are not looked at", 0xFB, 58, 78, 105},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CDefaultSettings defaults;
    Settings.ProtocolTyp = 2;
    CFrame f(0x01);
    // The background has to be laid down before the blocks, which are then written over it. The
    // mask at 56 lies in front of the filled range.
    f.Fill(58, 200, '#').Set(56, r.mask);
    if (r.text1At >= 0) f.Put(r.text1At, kText1);
    if (r.fieldsAt >= 0) f.Put(r.fieldsAt, kF1 + kF2 + kF3);
    if (r.text2At >= 0) f.Put(r.text2At, kText2);
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    // The two text parts are joined with no blank between them, and either may be missing.
    std::string text = (r.text1At >= 0 ? kText1 : "") + (r.text2At >= 0 ? kText2 : "");
    EXPECT_EQ(std::string(e.Field1), r.fieldsAt >= 0 ? kF1 : "");
    EXPECT_EQ(std::string(e.Field2), r.fieldsAt >= 0 ? kF2 : "");
    EXPECT_EQ(std::string(e.Text), text);
    EXPECT_STREQ(e.Number, "0/0");
    EXPECT_STREQ(e.Field3, "");
    EXPECT_STREQ(e.Mgrp, "0");
    // The blanks around the number are there even when the blocks are not: for mask 0 Combined is
    // " 0/0 ".
    EXPECT_EQ(std::string(e.Combined), std::string(e.Field2) + e.Field1 + " 0/0 " + text);
  }
}

// A zero byte cuts the text taken from a block but does not move the blocks behind it. "Tuer"
// fills 4 of its 20 bytes, and the fields are still read at 78. The parts are joined as they were
// cut, giving "Tueroffen".
TEST(Layout2, ZeroBytesShortenTheBlocks) {
  CDefaultSettings defaults;
  Settings.ProtocolTyp = 2;
  CFrame f(0x01);
  // Mask 0x0B: text part 1 at 58, fields at 78 and 87, text part 2 at 105.
  f.Set(56, 0x0B).Put(58, "Tuer").Put(78, "Melder").Put(87, "Halle 3").Put(105, "offen");
  // The digits are packed two to a byte: 00 01 23 BB BB reads as 000123 up to the first nibble B,
  // which makes 123. Byte 35 is the sub-number 7.
  f.Set(30, 0x00).Set(31, 0x01).Set(32, 0x23).Set(33, 0xBB).Set(34, 0xBB).Set(35, 0x07);
  CPanelEvent e;
  ASSERT_TRUE(DecodeTelegram(f.data(), &e));
  EXPECT_STREQ(e.Text, "Tueroffen");
  EXPECT_STREQ(e.Field1, "Melder");
  EXPECT_STREQ(e.Field2, "Halle 3");
  EXPECT_STREQ(e.Number, "123/7");
  EXPECT_STREQ(e.Combined, "Halle 3Melder 123/7 Tueroffen");
}

// Field2 comes before Field1 in layout 2, the reverse of layout 1, and nothing separates the two.
// Both strings end at a zero byte here, so the order is plain to see in "Halle 3Melder".
TEST(Layout2, CombinedPutsTheSecondFieldFirst) {
  CDefaultSettings defaults;
  Settings.ProtocolTyp = 2;
  CFrame f(0x01);
  f.Set(56, 0x03).Put(58, "Tuer offen").Put(78, "Melder").Put(87, "Halle 3");
  f.Set(30, 0x01).Set(31, 0x23).Set(32, 0xBB).Set(35, 0x07);
  CPanelEvent e;
  ASSERT_TRUE(DecodeTelegram(f.data(), &e));
  EXPECT_STREQ(e.Combined, "Halle 3Melder 123/7 Tuer offen");
}

// Five bytes give up to ten digits, ended by a nibble B or by another nibble that is no decimal
// digit. The result is a number, so leading zeros go and values above 2147483647 stay at that
// limit. Only the widths 3 and 4 pad with zeros, and a longer number is not cut. The sub-number
// byte is read the same way: 0x1F is "1F" and gives 1, while 0xB2 gives 0.
TEST(Layout2, DetectorNumberAndSubNumberForEachWidth) {
  struct Row {
    const char* legend;
    std::vector<uint8_t> bytes;  // the five at PosM, then the sub-number
    int32_t width;
    const char* number;
  } rows[] = {
      {"123, width 0", {0x00, 0x01, 0x23, 0xBB, 0xBB, 0x07}, 0, "123/7"},
      {"123, width 3", {0x00, 0x01, 0x23, 0xBB, 0xBB, 0x07}, 3, "123/7"},
      {"123, width 4", {0x00, 0x01, 0x23, 0xBB, 0xBB, 0x07}, 4, "0123/7"},
      {"7, width 0", {0x00, 0x00, 0x00, 0x7B, 0xBB, 0x01}, 0, "7/1"},
      {"7, width 3", {0x00, 0x00, 0x00, 0x7B, 0xBB, 0x01}, 3, "007/1"},
      {"7, width 4", {0x00, 0x00, 0x00, 0x7B, 0xBB, 0x01}, 4, "0007/1"},
      {"7, width 5 pads nothing", {0x00, 0x00, 0x00, 0x7B, 0xBB, 0x01}, 5, "7/1"},
      {"7, width -4 pads nothing", {0x00, 0x00, 0x00, 0x7B, 0xBB, 0x01}, -4, "7/1"},
      {"12345 whole with width 0", {0x12, 0x34, 0x5B, 0xBB, 0xBB, 0x00}, 0, "12345/0"},
      {"12345 whole with width 3", {0x12, 0x34, 0x5B, 0xBB, 0xBB, 0x00}, 3, "12345/0"},
      {"12345 whole with width 4", {0x12, 0x34, 0x5B, 0xBB, 0xBB, 0x00}, 4, "12345/0"},
      {"no B: all ten digits", {0x01, 0x23, 0x45, 0x67, 0x89, 0x00}, 0, "123456789/0"},
      {"B in the middle ends it", {0x12, 0xB4, 0x56, 0x78, 0x90, 0x00}, 0, "12/0"},
      {"a nibble C ends the digits as atoi does", {0x1C, 0x23, 0xBB, 0xBB, 0xBB, 0x00}, 0, "1/0"},
      {"leading nibble A gives 0", {0xA1, 0x23, 0xBB, 0xBB, 0xBB, 0x05}, 0, "0/5"},
      {"leading nibble F gives 0, width 3", {0xF0, 0x00, 0x00, 0x00, 0x00, 0x05}, 3, "000/5"},
      {"sub-number 0x1F gives 1", {0x01, 0xBB, 0xBB, 0xBB, 0xBB, 0x1F}, 0, "1/1"},
      {"sub-number 0xB2 gives 0", {0x01, 0xBB, 0xBB, 0xBB, 0xBB, 0xB2}, 0, "1/0"},
      {"sub-number 0x99 gives 99", {0x01, 0xBB, 0xBB, 0xBB, 0xBB, 0x99}, 0, "1/99"},
      {"sub-number 0x05 gives 5", {0x01, 0xBB, 0xBB, 0xBB, 0xBB, 0x05}, 0, "1/5"},
      {"ten digits at the 32-bit limit", {0x21, 0x47, 0x48, 0x36, 0x47, 0x00}, 0, "2147483647/0"},
      {"ten digits one above saturate", {0x21, 0x47, 0x48, 0x36, 0x48, 0x00}, 0, "2147483647/0"},
      {"ten nines saturate", {0x99, 0x99, 0x99, 0x99, 0x99, 0x99}, 4, "2147483647/99"},
      {"nothing there", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, "0/0"},
      {"nothing there, width 3", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 3, "000/0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CDefaultSettings defaults;
    Settings.ProtocolTyp = 2;
    Settings.LengthMeldungsNummerToAdd = r.width;
    CFrame f(0x01);
    // Starts at 30, the default PosM, so the sixth byte of the row lands on 35, where the
    // sub-number is read.
    for (size_t i = 0; i < r.bytes.size(); ++i) f.Set(30 + static_cast<int>(i), r.bytes[i]);
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    EXPECT_STREQ(e.Number, r.number);
  }
}

// The sub-number is taken from PosM + 5. With PosM 1018 that is 1023, the last byte of the frame,
// so 1018 is the highest position that fits completely.
TEST(Layout2, DetectorNumberAtConfiguredPlaces) {
  struct Row {
    const char* legend;
    int32_t posM;
    const char* number;
  } rows[] = {
      {"PosM 0 reads STX, length and check byte as digits", 0, "260000003/0"},
      {"PosM 200", 200, "456/8"},
      {"PosM 1018, the last byte is the sub-number", 1018, "98/76"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CDefaultSettings defaults;
    Settings.ProtocolTyp = 2;
    Settings.PosM = r.posM;
    // Read from PosM 0, the first five bytes are 02 60 00 00 03. As digits that is 0260000003, and
    // without its leading zero 260000003.
    CFrame f(0x01);
    // Frame bytes 0 and 1: STX 0x02 and the length 0x60; byte 4 holds 0x03.
    f.Set(200, 0x45).Set(201, 0x6B).Set(205, 0x08);
    f.Set(1018, 0x98).Set(1019, 0xBB).Set(1023, 0x76);
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    EXPECT_STREQ(e.Number, r.number);
  }
}

// ---- Other layouts, and placing settings outside the frame -----------------

TEST(OtherLayouts, NothingIsDecodedAndTheLineStillShowsTheTime) {
  // Covers a value below, one above and one negative beside the layouts 1 and 2. The telegram is
  // still accepted, since the layout is not part of the acceptance check.
  for (int32_t typ : {0, 3, -1}) {
    SCOPED_TRACE(typ);
    CDefaultSettings defaults;
    Settings.ProtocolTyp = typ;
    // Together with group byte 0x12 this would give a key other than 0 if the group were read, so
    // Key staying 0 shows that no extraction took place.
    Settings.UseMGrpAsAlarmKey = 1;
    CFrame f(0x01);
    f.Set(12, 0x12).Put(58, "Melder 12").Set(56, 0x0F);
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    for (const char* t : {e.Mgrp, e.Field1, e.Field2, e.Field3, e.Number, e.Text, e.Combined})
      EXPECT_STREQ(t, "");
    EXPECT_EQ(e.Key, 0);
    // Built from the event's own time, not from the clock, so that a change of minute during the
    // test does no harm. With every field empty, just the two slashes remain after "Msg:".
    char expected[64];
    std::snprintf(expected, sizeof expected, "%02d.%02d %02d:%02d  Mgrp: Alr:0 Msg://",
                  e.Time.tm_mday, e.Time.tm_mon + 1, e.Time.tm_hour, e.Time.tm_min);
    EXPECT_STREQ(e.Display, expected);
    // Should a caller still compute the key, it stays 0.
    ComputeAlarmKey(&e);
    EXPECT_EQ(e.Key, 0);
  }
}

TEST(Placing, SettingsOutsideTheFrameAreBoundedWhenDecoding) {
  // The record is clamped at load; decoding must stay inside the frame and
  // the buffers even for values that bypassed that.
  struct Row {
    // The near misses matter as much as the huge values: length 128 is one above the longest
    // field, position 1020 with length 9 would end at 1029, and PosM 1019 would look for its
    // sub-number at 1024, one byte behind the frame.
    const char* legend;
    std::vector<CSet> placing;
    int32_t layout;
  } rows[] = {
      {"huge positions and lengths",
       {{&CSettings::Pos1, 100000},
        {&CSettings::Len1, 100000},
        {&CSettings::Pos2, INT32_MAX},
        {&CSettings::Len2, 128},
        {&CSettings::Pos3, 1020},
        {&CSettings::Len3, 9}},
       1},
      {"negative positions and lengths",
       {{&CSettings::Pos1, -5},
        {&CSettings::Len1, -1},
        {&CSettings::Pos2, INT32_MIN},
        {&CSettings::Len2, INT32_MIN},
        {&CSettings::Pos3, -1},
        {&CSettings::Len3, 127}},
       1},
      {"PosM past the frame", {{&CSettings::PosM, 1019}}, 2},
      {"PosM far past the frame", {{&CSettings::PosM, INT32_MAX}}, 2},
      {"PosM negative", {{&CSettings::PosM, -1}}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CDefaultSettings defaults;
    Settings.ProtocolTyp = r.layout;
    Apply(r.placing);
    CFrame f(0x01);
    // With no zero byte from 12 onwards, nothing in the data ends a field early, so only the
    // bounds can stop the reading. Filling begins behind the check bytes, the type byte and byte
    // 11, which keeps the frame acceptable.
    f.Fill(12, 1024, '7');
    CPanelEvent e;
    ASSERT_TRUE(DecodeTelegram(f.data(), &e));
    // Key and display line are computed as well, because both work on the texts just decoded and
    // would carry an unterminated one further.
    ComputeAlarmKey(&e);
    FormatDisplayLine(&e);
    for (const char* t : {e.Field1, e.Field2, e.Field3, e.Number, e.Text})
      EXPECT_TRUE(Terminated(t, 128));
    EXPECT_TRUE(Terminated(e.Combined, sizeof e.Combined));
    EXPECT_TRUE(Terminated(e.Display, sizeof e.Display));
    EXPECT_LE(std::strlen(e.Field1), 127u);
  }
}

// ---- Random frames under random settings -----------------------------------

// Digits, a slash, digits.
bool IsNumberForm(const char* text) {
  size_t head = std::strspn(text, "0123456789");
  // Returning when there is no slash also covers a text that ends after its digits, so the scan
  // below does not start behind the terminator.
  if (head == 0 || text[head] != '/') return false;
  size_t tail = std::strspn(text + head + 1, "0123456789");
  return tail > 0 && text[head + 1 + tail] == '\0';
}

TEST(RandomFrames, DecodeKeyAndDisplayKeepEveryTextInsideItsBuffer) {
  const uint32_t seed = 20261222;
  // A fixed seed makes a failure repeatable. The generator's sequence is set by the C++ standard,
  // but the mapping done by uniform_int_distribution is not, so another standard library may
  // produce different frames from the same seed.
  std::mt19937 rng(seed);
  auto any = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  CDefaultSettings defaults;
  std::vector<unsigned char> frame(1024);
  int accepted = 0;
  for (int round = 0; round < 100000; ++round) {
    // Each round starts from the defaults, since only some of the settings are drawn below and
    // ClampPlacing changes others in place.
    eventtest::ResetSettings();
    // Placing values well outside the data model, clamped as at load.
    Settings.Pos1 = any(-50, 1100);
    Settings.Len1 = any(-10, 200);
    Settings.Pos2 = any(-50, 1100);
    Settings.Len2 = any(-10, 200);
    Settings.Pos3 = any(-50, 1100);
    Settings.Len3 = any(-10, 200);
    Settings.PosM = any(-10, 1100);
    // Must follow the placing values and precede the decode. The later check that Combined equals
    // the three fields in full holds only for clamped lengths.
    frame::ClampPlacing(&Settings, nullptr, nullptr);
    Settings.ProtocolTyp = any(0, 3);
    Settings.LengthMeldungsNummerToAdd = any(0, 5);
    Settings.UseMGrpAsAlarmKey = any(0, 2);
    Settings.AddOffset = any(INT32_MIN, INT32_MAX);
    Settings.DefaultAlarmKey = any(INT32_MIN, INT32_MAX);
    Settings.AddOffsetForEventType = any(0, 1);
    Settings.AddForAlarm = any(INT32_MIN, INT32_MAX);
    Settings.AddForRevision = any(INT32_MIN, INT32_MAX);
    for (int32_t CSettings::*s : {&CSettings::IgnoreRuhe, &CSettings::IgnoreAlarm,
                                  &CSettings::IgnoreMeldung, &CSettings::IgnoreInspektion})
      Settings.*s = any(0, 1);
    // Random bytes, mostly non-zero so that fields run to their full length.
    for (size_t i = 0; i < frame.size(); i += 4) {
      uint32_t bits = rng();
      for (size_t j = 0; j < 4; ++j) {
        unsigned b = (bits >> (8 * j)) & 0xFFu;
        // Values 0 to 25 become zero, about one byte in ten. A field thus sometimes ends early and
        // sometimes runs to its limit.
        frame[i + j] = static_cast<unsigned char>(b < 26 ? 0 : b);
      }
    }
    // Nine rounds in ten get the right check bytes; random ones would almost never pass. The
    // remaining round keeps the refusal path in use.
    if (any(0, 9) != 0) {
      frame[4] = 0x03;
      frame[9] = 0x11;
    }
    CPanelEvent e;
    if (!DecodeTelegram(frame.data(), &e)) continue;
    ++accepted;
    // For layouts 1 and 2 the caller computes the key and then the display line, in that order,
    // because the line shows the key. For the other layouts DecodeTelegram has already written the
    // line.
    if (Settings.ProtocolTyp == 1 || Settings.ProtocolTyp == 2) {
      ComputeAlarmKey(&e);
      FormatDisplayLine(&e);
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    bool inside = Terminated(e.Mgrp, sizeof e.Mgrp) && Terminated(e.Field1, sizeof e.Field1) &&
                  Terminated(e.Field2, sizeof e.Field2) && Terminated(e.Field3, sizeof e.Field3) &&
                  Terminated(e.Number, sizeof e.Number) && Terminated(e.Text, sizeof e.Text) &&
                  Terminated(e.Combined, sizeof e.Combined) &&
                  Terminated(e.Display, sizeof e.Display);
    // Fatal on purpose, and placed before the texts are turned into strings: the comparisons below
    // would read past the end of an unterminated buffer.
    ASSERT_TRUE(inside);
    if (Settings.ProtocolTyp == 1) {
      // Clamped lengths leave room for all three fields in Combined.
      ASSERT_EQ(std::string(e.Combined), std::string(e.Field1) + e.Field2 + e.Field3);
    } else if (Settings.ProtocolTyp == 2) {
      ASSERT_TRUE(IsNumberForm(e.Number)) << e.Number;
      ASSERT_EQ(std::string(e.Combined),
                std::string(e.Field2) + e.Field1 + " " + e.Number + " " + e.Text);
    }
    // AddOffset holds an arbitrary value in these rounds, so the equality also shows that it is
    // not added when the group is not used for the key. UseMGrpAsAlarmKey 2 counts as not used.
    if (Settings.UseMGrpAsAlarmKey != 1 && Settings.AddOffsetForEventType == 0 &&
        (Settings.ProtocolTyp == 1 || Settings.ProtocolTyp == 2)) {
      ASSERT_EQ(e.Key, Settings.DefaultAlarmKey);
    }
    // The line begins with the two-digit day, and the dot after it ends the run of digits. The
    // count is therefore 2 for both the computed lines and those of layouts that decode nothing.
    ASSERT_EQ(std::strspn(e.Display, "0123456789"), 2u) << e.Display;
  }
  // Refused rounds skip every check, so without this lower limit the test could pass having
  // checked nothing.
  EXPECT_GT(accepted, 10000);
}

// ---- orvaldix decode, end to end -------------------------------------------

struct CRun {
  // Stays distinct from every real exit code; RunDecode also stores -1 when the child did not exit
  // normally, for example after a signal.
  int exitCode = -1;
  std::vector<std::string> lines;
  std::string output;
};

// Waits until the child's output has been read to its end: a line that
// never comes is looked for until the output ends.
void DrainOutput(testsupport::CChild* child) { child->WaitForLine("\x01no such line\x01", 60000); }

CRun RunDecode(const testsupport::CScratchDir& dir, std::vector<std::string> args) {
  // The working directory is given first and the caller's arguments after it. A test may name a
  // second --workdir in args, and the one for a missing directory depends on that later one taking
  // effect.
  std::vector<std::string> argv = {testsupport::ToolPath(), "decode", "--workdir", dir.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::CChild child(argv, dir.path());
  CRun run;
  int status = child.Wait(60000);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The process may have ended while part of its output is still unread, so the output is drained
  // before Lines and Output are copied.
  DrainOutput(&child);
  run.lines = child.Lines();
  run.output = child.Output();
  return run;
}

// The result lines, without the notes that go to stderr ("orvaldix: ...",
// the host library's "zodivev: ..." or "MODULE: ...").
std::vector<std::string> ResultLines(const CRun& run) {
  std::vector<std::string> out;
  // With a start position of 0, rfind can match only at the beginning of the line. It works as a
  // prefix test, and a result line that contains such a word further on is kept.
  for (const std::string& l : run.lines)
    if (l.rfind("orvaldix:", 0) != 0 && l.rfind("zodivev:", 0) != 0 && l.rfind("ORVALDIX:", 0) != 0)
      out.push_back(l);
  return out;
}

// Bytes as "02 60 00 ..." with a blank between them.
std::string HexOf(const CFrame& f, int count) {
  std::string s;
  char b[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, "%02X", f.data()[i]);
    if (i > 0) s += ' ';
    s += b;
  }
  return s;
}

// `line` with its first "DD.MM hh:mm" (digits in that shape) written as
// "DD.MM hh:mm", so that the time of a run compares equal.
std::string MaskTime(std::string line) {
  const char shape[] = "00.00 00:00";
  // Tries each position where 11 characters still fit. In the shape a 0 stands for any digit and
  // the other characters for themselves, so "Display: 24.12 13:05" matches at index 9. A line
  // without a match comes back unchanged, and a failed comparison then shows it as it was.
  for (size_t at = 0; at + 11 <= line.size(); ++at) {
    bool fits = true;
    for (size_t i = 0; i < 11 && fits; ++i) {
      char c = line[at + i];
      fits = shape[i] == '0' ? (c >= '0' && c <= '9') : c == shape[i];
    }
    if (fits) return line.replace(at, 11, "DD.MM hh:mm");
  }
  return line;
}

// Layout 1: a byte above 0x7F in the second field, a control byte in the third.
CFrame Layout1Telegram() {
  CFrame f(0x01);
  // Each text is exactly nine bytes, so the fields fill their places. The third one holds a
  // backslash followed by x and another that is not, because the text output treats the two
  // differently.
  f.Set(12, 0x12).Put(58, "Melder 12").Put(67, "H\xE4lle 3  ").Put(76, "OG\x07N\\xd\\ ");
  return f;
}

TEST(DecodeCommand, Layout1AsTextAndAsJson) {
  testsupport::CScratchDir dir;
  dir.Write("ORVALDIX.INI", "[Config]\nProtocolTyp=1\n");
  // 90 bytes are enough, as the last field ends before byte 85.
  std::string hex = HexOf(Layout1Telegram(), 90);

  CRun text = RunDecode(dir, {hex});
  ASSERT_EQ(text.exitCode, 0) << text.output;
  std::vector<std::string> lines = ResultLines(text);
  // Fatal, because the checks below index up to lines[9]. That tenth line is the display line,
  // kept apart from the expected list since it carries the time.
  ASSERT_EQ(lines.size(), 10u) << text.output;
  // Control bytes are written as \x07. A backslash in front of an x becomes \x5C, so that text
  // from the telegram cannot be mistaken for such an escape; other backslashes stay. The byte 0xE4
  // is passed through as it is.
  const std::vector<std::string> expected = {
      "accepted: yes",
      "Mgrp: 12",
      "Key: 8000",
      "Field1: Melder 12",
      "Field2: H\xE4lle 3  ",
      "Field3: OG\\x07N\\x5Cxd\\ ",
      "Number: ",
      "Text: ",
      "Combined: Melder 12H\xE4lle 3  OG\\x07N\\x5Cxd\\ ",
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_EQ(MaskTime(lines[9]),
            "Display: DD.MM hh:mm  Mgrp:12 Alr:8000 Msg:Melder 12/H\xE4lle 3  /OG\\x07N\\x5Cxd\\ ");

  CRun json = RunDecode(dir, {"--json", hex});
  ASSERT_EQ(json.exitCode, 0) << json.output;
  lines = ResultLines(json);
  ASSERT_EQ(lines.size(), 1u) << json.output;
  EXPECT_EQ(MaskTime(lines[0]),
            "{\"accepted\":true,\"Mgrp\":\"12\",\"Key\":8000,\"Field1\":\"Melder 12\","
            "\"Field2\":\"H\\u00e4lle 3  \",\"Field3\":\"OG\\u0007N\\\\xd\\\\ \","
            "\"Number\":\"\",\"Text\":\"\",\"Combined\":\"Melder 12H\\u00e4lle 3  "
            "OG\\u0007N\\\\xd\\\\ \",\"Display\":\"DD.MM hh:mm  Mgrp:12 Alr:8000 "
            "Msg:Melder 12/H\\u00e4lle 3  /OG\\u0007N\\\\xd\\\\ \"}");
  // Nothing but the settings file was made in the working directory.
  for (const std::string& name : dir.List()) EXPECT_EQ(name.rfind("ORVALDIX.INI", 0), 0u) << name;
}

TEST(DecodeCommand, Layout2WithDetectorLineOffset) {
  testsupport::CScratchDir dir;
  dir.Write("ORVALDIX.INI",
            "[Config]\nProtocolTyp=2\nLengthMeldungsNummerToAdd=4\nUseMelderLineFilter=1\n"
            "[MelderFilter]\nFilter1_From=100\nFilter1_To=199\nFilter1_Offset=5\n");
  CFrame f(0x01);
  f.Set(56, 0x03).Put(58, "Tuer offen").Put(78, "Melder").Put(87, "Halle 3");
  f.Set(30, 0x01).Set(31, 0x23).Set(32, 0xBB).Set(35, 0x07);
  // Given as several arguments, split anywhere between bytes.
  std::string hex = HexOf(f, 120);
  // Thirty characters are ten bytes with their blanks, so the cut falls between two bytes and both
  // arguments hold whole pairs.
  CRun text = RunDecode(dir, {hex.substr(0, 30), hex.substr(30)});
  ASSERT_EQ(text.exitCode, 0) << text.output;
  std::vector<std::string> lines = ResultLines(text);
  ASSERT_EQ(lines.size(), 10u) << text.output;
  EXPECT_EQ(lines[0], "accepted: yes");
  EXPECT_EQ(lines[1], "Mgrp: 0");
  // The telegram's detector number 123 lies in the configured range 100 to 199, so its offset is
  // added to the default key: 8000 + 5 = 8005.
  EXPECT_EQ(lines[2], "Key: 8005");
  EXPECT_EQ(lines[3], "Field1: Melder");
  EXPECT_EQ(lines[4], "Field2: Halle 3");
  EXPECT_EQ(lines[5], "Field3: ");
  EXPECT_EQ(lines[6], "Number: 0123/7");
  EXPECT_EQ(lines[7], "Text: Tuer offen");
  EXPECT_EQ(lines[8], "Combined: Halle 3Melder 0123/7 Tuer offen");
  // The message part is Field2, Field1 and Number in layout 2, whereas layout 1 shows its three
  // fields in order. The number appears with its padding to four digits.
  EXPECT_EQ(MaskTime(lines[9]), "Display: DD.MM hh:mm  Mgrp:0 Alr:8005 Msg:Halle 3/Melder/0123/7");

  CRun json = RunDecode(dir, {"--json", hex});
  lines = ResultLines(json);
  ASSERT_EQ(lines.size(), 1u) << json.output;
  EXPECT_NE(lines[0].find("\"Key\":8005,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"Number\":\"0123/7\""), std::string::npos) << lines[0];
  // The lookup writes MaxMelderFilter back at a start; decode writes nothing.
  EXPECT_EQ(dir.Read("ORVALDIX.INI").find("MaxMelderFilter"), std::string::npos);
}

// A refused telegram is a valid result and no failure of the command, so the exit code is 0. The
// output then consists of the verdict and the reason, with no field lines, in both output forms.
TEST(DecodeCommand, SuppressedAndRefusedFramesSayWhy) {
  testsupport::CScratchDir dir;
  dir.Write("ORVALDIX.INI", "[Config]\nIgnoreRuhe=1\n");
  struct Row {
    const char* legend;
    std::string hex;
    const char* reason;
  } rows[] = {
      {"Ruhe", HexOf(CFrame(0x00), 20), "suppressed as Ruhe by IgnoreRuhe=1"},
      {"byte 4 wrong", "02 0C 00 00 00 00 00 00 00 11 01", "byte 4 is 0x00, not 0x03"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CRun text = RunDecode(dir, {r.hex});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(ResultLines(text),
              (std::vector<std::string>{"accepted: no", std::string("reason: ") + r.reason}))
        << text.output;
    CRun json = RunDecode(dir, {"--json", r.hex});
    EXPECT_EQ(ResultLines(json),
              (std::vector<std::string>{std::string("{\"accepted\":false,\"reason\":\"") +
                                        r.reason + "\"}"}))
        << json.output;
  }
  // A telegram pasted without its STX still decodes, with a warning.
  CRun shifted = RunDecode(dir, {"0C 00 00 03"});
  // The four bytes given here end before byte 4. A telegram that is too short to be accepted is
  // still no input error, which is what the exit code 0 shows.
  EXPECT_EQ(shifted.exitCode, 0);
  EXPECT_NE(shifted.output.find("the first byte is 0x0C, not STX (0x02)"), std::string::npos)
      << shifted.output;
}

TEST(DecodeCommand, BadInputIsAClearErrorWithExitCodeTwo) {
  testsupport::CScratchDir dir;
  // Positions count from 1 over all arguments joined by a blank: in "02" and "1" the lone digit is
  // the fourth character. A pair cannot reach across a blank, but blanks between pairs are
  // optional, as the unbroken run of 2 * 1025 zeros shows.
  struct Row {
    const char* legend;
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {"a letter that is no hex digit",
       {"02 0C 0G 00"},
       "'G' at position 8 is not a hexadecimal digit"},
      {"a 0x prefix", {"0x02"}, "'x' at position 2 is not a"},
      {"a lone digit", {"02 0 00"}, "'0' at position 4 stands alone"},
      {"a lone digit at the end", {"02", "1"}, "'1' at position 4 stands alone"},
      {"no bytes", {"  "}, "the hex text holds no bytes"},
      {"more than 1,024 bytes",
       {std::string(2 * 1025, '0')},
       "it has 1025 bytes, but a frame holds at most 1024"},
      {"a module file first, as the host's decode took it",
       {testsupport::ModulePath(), "02"},
       "takes no module file"},
      {"no telegram", {}, "name the telegram"},
      {"a missing working directory",
       {"--workdir", dir.File("missing"), "02"},
       "cannot change into working directory"},
      {"an unknown option", {"--jsn", "02"}, "unknown option --jsn"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    CRun run = RunDecode(dir, r.args);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(r.message), std::string::npos) << run.output;
    // On bad input no verdict may be printed, or a caller reading the output could take it for a
    // decoded telegram.
    EXPECT_EQ(run.output.find("accepted:"), std::string::npos) << run.output;
  }
  // A frame of exactly 1,024 bytes is fine.
  dir.Write("ORVALDIX.INI", "[Config]\nProtocolTyp=1\n");
  // The limit itself is accepted. The all-zero frame is then refused for its check bytes, so exit
  // code 0 and "accepted: no" go together.
  CRun full = RunDecode(dir, {std::string(2 * 1024, '0')});
  EXPECT_EQ(full.exitCode, 0) << full.output;
  EXPECT_NE(full.output.find("accepted: no"), std::string::npos) << full.output;
}

// A length beyond the longest field is replaced by 127 for the run and reported with both values.
// The correction affects only the settings in memory.
TEST(DecodeCommand, ClampedSettingsAreReported) {
  testsupport::CScratchDir dir;
  dir.Write("ORVALDIX.INI", "[Config]\nLen1=500\n");
  CRun run = RunDecode(dir, {HexOf(Layout1Telegram(), 90)});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Setting Len1=500 is outside the telegram; using 127."),
            std::string::npos)
      << run.output;
  // The file keeps what the user wrote.
  EXPECT_NE(dir.Read("ORVALDIX.INI").find("Len1=500"), std::string::npos);
}

#if !defined(_WIN32)  // needs /bin/sh to drop the tool's stderr
TEST(DecodeCommand, AnUnusableSettingsFileLeavesStdoutToTheResult) {
  testsupport::CScratchDir dir;
  // A directory of that name cannot be opened as a file whoever runs the test, while a file made
  // unreadable by its permissions would still open for root.
  dir.MakeDir("ORVALDIX.INI");  // binds root too
  std::string hex = HexOf(Layout1Telegram(), 90);
  // Stdout alone, through a shell that drops stderr.
  // An emulated build's tool runs through its emulator (the shell cannot start it).
  const std::string emulator = testsupport::Emulator().empty() ? "" : testsupport::Emulator() + " ";
  // With exec the tool takes the shell's place, so the process waited for is the tool itself. The
  // quotes keep the hex text, which contains blanks, together as one argument.
  std::string command = "exec " + emulator + "'" + testsupport::ToolPath() +
                        "' decode --json --workdir '" + dir.path() + "' '" + hex + "' 2>/dev/null";
  testsupport::CChild quiet({"/bin/sh", "-c", command}, dir.path());
  ASSERT_TRUE(WIFEXITED(quiet.Wait(60000)));
  DrainOutput(&quiet);
  std::vector<std::string> lines = quiet.Lines();
  // Exactly one line means that all messages about the settings file went to stderr, so a program
  // can parse stdout as JSON without filtering.
  ASSERT_EQ(lines.size(), 1u) << quiet.Output();
  // Without usable settings the telegram is still accepted, but no layout is applied: the texts
  // are empty, the key is 0 and the display line shows just the time, as for an unknown layout.
  EXPECT_EQ(MaskTime(lines[0]),
            "{\"accepted\":true,\"Mgrp\":\"\",\"Key\":0,\"Field1\":\"\",\"Field2\":\"\","
            "\"Field3\":\"\",\"Number\":\"\",\"Text\":\"\",\"Combined\":\"\","
            "\"Display\":\"DD.MM hh:mm  Mgrp: Alr:0 Msg://\"}");
  // With stderr, the user learns why nothing was decoded.
  CRun run = RunDecode(dir, {hex});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("cannot open ORVALDIX.INI"), std::string::npos) << run.output;
}
#endif

}  // namespace
