// SPDX-License-Identifier: Apache-2.0
// Loading of <module>.INI into the settings record, with a real profile on a
// real file in a scratch folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frame/host/zodivev.h"
#include "frame/settings.h"
#include "link/link.h"
#include "tests/support/support.h"
#include "tests/support/text_mode.h"

namespace {

using testsupport::CInDir;
using testsupport::CScratchDir;

// The host as the plug-in sees it, keeping the status lines.
class CRecordingHost : public CHostService {
 public:
  CRecordingHost() : CHostService("ORVALDIX") {}
  // Each call adds one entry, so the size of `lines` is the number of status calls. The clamp test
  // relies on this to catch a surplus message as well as a missing one.
  int ShowStatus(const char* text) override {
    lines.emplace_back(text);
    return 1;
  }
  std::vector<std::string> lines;
};

// Loads the settings from `content` (nullptr: no file) in a fresh folder;
// returns the file afterwards.
std::string Load(const char* content, CRecordingHost* host) {
  // Order matters here: locals go in reverse, so `profile` and then `in` end before the scratch
  // folder does. The file is read for the return value while `profile` is still alive, so the
  // tests see what loading itself has written, not what a destructor might add.
  CScratchDir dir;
  CInDir in(dir.path());
  // An empty string still makes a file, and a file that opens without a Mode yields "96,N,8,1". A
  // name that cannot be opened yields "96,E,8,1" instead.
  if (content != nullptr) dir.Write("ORVALDIX.INI", content);
  // Something a previous load may have left, to see that loading sets it.
  WatchdogCounter.store(-77);
  CUserProfile profile("ORVALDIX.INI", 0);
  LoadSettings(&profile, host);
  // The counter is derived from the settings record, so this must follow LoadSettings; before it,
  // the counter would reflect the previous test's values, as `Settings` is shared by all tests.
  panellink::LoadWatchdogCounter();  // as DllInit does after the settings
  return dir.Read("ORVALDIX.INI");
}

// What the first start writes into an empty file: every integer key of
// Config, Offset and WatchDog in reading order with its default, and
// neither Port nor Mode.
const char kFirstStart[] =
    "[Config]\n"
    "DefaultAlarmKey=8000\n"
    "UseMGrpAsAlarmKey=0\n"
    "AddOffset=7000\n"
    "WriteMsgToIni=0\n"
    "WriteToLog=1\n"
    "WriteDebugToLog=0\n"
    "EnqIntervalSec=2\n"
    "SendInit=1\n"
    "Write2ndMsgToIni=1\n"
    "Pos1=58\n"
    "Len1=9\n"
    "Pos2=67\n"
    "Len2=9\n"
    "Pos3=76\n"
    "Len3=9\n"
    "Pos4=91\n"
    "Len4=38\n"
    "PosM=30\n"
    "ProtocolTyp=1\n"
    "IgnoreRuhe=1\n"
    "IgnoreAlarm=0\n"
    "IgnoreMeldung=1\n"
    "IgnoreVoralarm=1\n"
    "IgnoreStoerung=1\n"
    "IgnoreVoralarmOrganisation=1\n"
    "IgnoreInspektion=1\n"
    "IgnoreWartung=1\n"
    "IgnoreRevision=1\n"
    "LengthMeldungsNummerToAdd=0\n"
    "ShowMessage4InDisplay=0\n"
    "OnlyAlarmNameInMsg1=0\n"
    "UseMelderLineFilter=0\n"
    "\n"
    "[Offset]\n"
    "AddOffsetForEventType=0\n"
    "AddForRuhe=0\n"
    "AddForAlarm=0\n"
    "AddForMeldung=0\n"
    "AddForVoralarm=0\n"
    "AddForStoerung=0\n"
    "AddForOrganisation=0\n"
    "AddForInspektion=0\n"
    "AddForWartung=0\n"
    "AddForRevision=0\n"
    "\n"
    "[WatchDog]\n"
    "WatchDogActive=1\n"
    "StartAlarm=5000\n"
    "Timeout=15\n"
    "SleepAfterAlarm=60\n";

TEST(LoadSettings, EmptyFileGetsEveryIntegerKeyWithItsDefault) {
  CRecordingHost host;
  EXPECT_EQ(Load("", &host), testsupport::TextModeBytes(kFirstStart));
  EXPECT_STREQ(Settings.Port, "COM2");
  EXPECT_STREQ(Settings.Mode, "96,N,8,1") << "the default of an openable file without Mode";
  // This loop follows the key table by itself, but kFirstStart is spelt out by hand: a key added
  // to the table, or a changed default, needs its line there too.
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i)
    EXPECT_EQ(Settings.*frame::kIntKeys[i].field, frame::kIntKeys[i].defaultValue)
        << frame::kIntKeys[i].key;
  // Each unit of Timeout counts 120 in the counter, so the default of 15 gives 1800.
  EXPECT_EQ(WatchdogCounter.load(), 15 * 120);
  EXPECT_TRUE(host.lines.empty());
}

TEST(LoadSettings, SecondLoadChangesNothing) {
  CRecordingHost host;
  // The text goes in and is expected back with the same plain line ends, hence no TextModeBytes:
  // lines already present keep the ends they have.
  EXPECT_EQ(Load(kFirstStart, &host), kFirstStart);
}

TEST(LoadSettings, TextsAreCutToTheirBuffersAndNotWrittenBack) {
  CRecordingHost host;
  // Mode keeps 63 of these 70 characters, and Port keeps the first 9 of its 12.
  std::string mode(70, 'M');
  std::string file = "[Config]\nPort=COM123456789\nMode=" + mode + "\n";
  std::string after = Load(file.c_str(), &host);
  EXPECT_STREQ(Settings.Port, "COM123456");
  EXPECT_EQ(std::string(Settings.Mode), mode.substr(0, 63));
  // Only the start of the file is compared, because the missing integer keys are added behind the
  // two lines given.
  EXPECT_EQ(after.substr(0, file.size()), file) << "Port and Mode stay as the user wrote them";
}

TEST(LoadSettings, ValuesReadAreUsedAndWrittenBack) {
  CRecordingHost host;
  std::string after = Load(
      "; site 4\r\n[config]\r\nmode=19,E,7,2\r\nprotocoltyp = 2\r\nSendInit=2abc\r\n"
      "[WatchDog]\r\nTimeout=2\r\nWatchDogActive=1\r\n",
      &host);
  EXPECT_STREQ(Settings.Mode, "19,E,7,2");
  EXPECT_EQ(Settings.ProtocolTyp, 2);
  // The number ends at the first character that is no digit: "2abc" is read as 2, and the line is
  // written back as "SendInit=2".
  EXPECT_EQ(Settings.SendInit, 2);
  EXPECT_EQ(WatchdogCounter.load(), 240);
  // Position 0 means the file must begin with this text, so the comment, the lower-case names and
  // the blanks around "= 2" all have to survive.
  EXPECT_EQ(
      after.find("; site 4\r\n[config]\r\nmode=19,E,7,2\r\nprotocoltyp = 2\r\nSendInit=2\r\n"), 0u)
      << after;
  EXPECT_EQ(after.find("ProtocolTyp"), std::string::npos) << "a second key in another case";
  // A missing key goes behind the keys its section already has: StartAlarm lands after
  // WatchDogActive, although the first start puts it before Timeout.
  EXPECT_NE(after.find("[WatchDog]\r\nTimeout=2\r\nWatchDogActive=1\r\nStartAlarm=5000\r\n"),
            std::string::npos)
      << after;
}

TEST(LoadSettings, WatchdogOffLeavesTheCounterAtZero) {
  CRecordingHost host;
  // With the watchdog on, Timeout=2 would give 240. Load presets the counter to -77, so a 0 shows
  // that it was set and not just left alone.
  Load("[WatchDog]\nWatchDogActive=0\nTimeout=2\n", &host);
  EXPECT_EQ(Settings.WatchDogActive, 0);
  EXPECT_EQ(WatchdogCounter.load(), 0);
}

TEST(LoadSettings, HugeTimeoutSaturates) {
  CRecordingHost host;
  Load("[WatchDog]\nTimeout=99999999999\n", &host);
  EXPECT_EQ(Settings.Timeout, 2147483647);
  // 2147483647 times 120 does not fit 32 bits; the counter has to stop at the maximum, not wrap to
  // a negative or small value.
  EXPECT_EQ(WatchdogCounter.load(), 2147483647);
}

TEST(LoadSettings, UnopenableFileGivesTheBuiltInDefaults) {
  CScratchDir dir;
  CInDir in(dir.path());
  // A folder at the file's name is what makes opening fail. Load is not used because it would put
  // a file there.
  dir.MakeDir("ORVALDIX.INI");
  WatchdogCounter.store(-77);
  CRecordingHost host;
  CUserProfile profile("ORVALDIX.INI", 0);
  LoadSettings(&profile, &host);
  panellink::LoadWatchdogCounter();
  EXPECT_STREQ(Settings.Port, "COM2");
  EXPECT_STREQ(Settings.Mode, "96,E,8,1");
  // Without a readable file the integers are 0, not the table's defaults; WatchDogActive is thus 0
  // too, which is why the counter ends at 0.
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i)
    EXPECT_EQ(Settings.*frame::kIntKeys[i].field, 0) << frame::kIntKeys[i].key;
  EXPECT_EQ(WatchdogCounter.load(), 0);
  EXPECT_EQ(dir.List("ORVALDIX.INI"), std::vector<std::string>{}) << "nothing written";
}

struct CClampCase {
  const char* legend;
  const char* config;  // lines of [Config]
  // Each clamped key as "Key=read" and the value used; nullptr ends.
  struct {
    // Serves twice: it is searched for in the status lines and must also stand as a whole line in
    // the file afterwards.
    const char* keyRead;
    const char* used;
  } clamped[4];
  // The one setting whose final value is checked; further clamped keys of a case are checked by
  // their status lines alone.
  int32_t CSettings::*field;
  int32_t expected;
};

// The limits depend on each other. A position may reach 1024 minus its length, so with the default
// length 9 the highest is 1015. The three lengths share 255 bytes: 127 and 127 leave 1 for Len3,
// whose default 9 is therefore cut although the case never sets it.
const CClampCase kClamps[] = {
    {"defaults are inside", "", {{nullptr, nullptr}}, &CSettings::Pos1, 58},
    {"negative Len1", "Len1=-5\n", {{"Len1=-5", "0"}, {nullptr, nullptr}}, &CSettings::Len1, 0},
    {"Len2 longer than a field",
     "Len2=200\n",
     {{"Len2=200", "127"}, {nullptr, nullptr}},
     &CSettings::Len2,
     127},
    {"Len3 one past a field",
     "Len3=128\n",
     {{"Len3=128", "127"}, {nullptr, nullptr}},
     &CSettings::Len3,
     127},
    {"lengths adding past the 255 bytes of Combined",
     "Len1=127\nLen2=127\n",
     {{"Len3=9", "1"}, {nullptr, nullptr}},
     &CSettings::Len3,
     1},
    {"negative Pos1", "Pos1=-1\n", {{"Pos1=-1", "0"}, {nullptr, nullptr}}, &CSettings::Pos1, 0},
    {"Pos2 whose field would leave the frame",
     "Pos2=1020\n",
     {{"Pos2=1020", "1015"}, {nullptr, nullptr}},
     &CSettings::Pos2,
     1015},
    {"Pos3 whose field ends on the frame's last byte",
     "Pos3=1015\n",
     {{nullptr, nullptr}},
     &CSettings::Pos3,
     1015},
    {"a saturated position",
     "Pos1=99999999999\n",
     {{"Pos1=2147483647", "1015"}, {nullptr, nullptr}},
     &CSettings::Pos1,
     1015},
    {"PosM above 1,018",
     "PosM=1019\n",
     {{"PosM=1019", "1018"}, {nullptr, nullptr}},
     &CSettings::PosM,
     1018},
    {"PosM at 1,018", "PosM=1018\n", {{nullptr, nullptr}}, &CSettings::PosM, 1018},
    {"negative PosM", "PosM=-3\n", {{"PosM=-3", "0"}, {nullptr, nullptr}}, &CSettings::PosM, 0},
    {"several at once, one line each",
     "Len1=-1\nPos2=5000\nPosM=2000\n",
     {{"Len1=-1", "0"}, {"Pos2=5000", "1015"}, {"PosM=2000", "1018"}, {nullptr, nullptr}},
     &CSettings::Pos2,
     1015},
    {"Pos4 and Len4 are not placing settings",
     "Pos4=-5\nLen4=5000\n",
     {{nullptr, nullptr}},
     &CSettings::Len4,
     5000},
};

TEST(LoadSettings, BadPlacingSettingsAreClampedAndNamed) {
  for (const CClampCase& c : kClamps) {
    CRecordingHost host;
    std::string after = Load((std::string("[Config]\n") + c.config).c_str(), &host);
    EXPECT_EQ(Settings.*c.field, c.expected) << c.legend;
    size_t count = 0;
    for (; c.clamped[count].keyRead != nullptr; ++count) {
      bool named = false;
      for (const std::string& line : host.lines) {
        named = named ||
                (line.find(c.clamped[count].keyRead) != std::string::npos &&
                 line.find(std::string("using ") + c.clamped[count].used) != std::string::npos);
      }
      EXPECT_TRUE(named) << c.legend << ": no line for " << c.clamped[count].keyRead << " using "
                         << c.clamped[count].used;
    }
    // Every status line must belong to an expected clamp; for a case with none, the host must have
    // heard nothing.
    EXPECT_EQ(host.lines.size(), count) << c.legend;
    // The file keeps the value read; only the record is bounded.
    for (size_t i = 0; i < count; ++i) {
      // The line breaks on both sides demand the whole line, so "Len1=-1" cannot match within
      // "Len1=-15". For the saturated position the file holds 2147483647, the value as read, not
      // the longer number first written.
      EXPECT_NE(after.find(std::string("\n") + c.clamped[i].keyRead + "\n"), std::string::npos)
          << c.legend << "\n"
          << after;
    }
  }
}

}  // namespace
