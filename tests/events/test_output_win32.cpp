// SPDX-License-Identifier: Apache-2.0
// The event outputs on Windows that the shared tests (test_output.cpp) do
// not state: the message files as the system's profile writer lays them out,
// byte for byte, and what the command interpreter hands the batch file for
// the INI mode's line that ends in a blank.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/output.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "tests/events/recording_host.h"
#include "tests/support/support.h"

namespace {

using testsupport::WaitUntil;

// Records its first four arguments and the file named by the second into
// calls\<key>.rec, then makes calls\<key>.done, so a reader never sees half.
// The key names the call: the events of one test have keys of their own.
constexpr char kRecorder[] =
    "@echo off\r\n"
    "echo arg1=[%~1]> calls\\%1.rec\r\n"
    "echo arg2=[%~2]>> calls\\%1.rec\r\n"
    "echo arg3=[%~3]>> calls\\%1.rec\r\n"
    "echo arg4=[%~4]>> calls\\%1.rec\r\n"
    "echo -->> calls\\%1.rec\r\n"
    "type %2 >> calls\\%1.rec 2> NUL\r\n"
    "echo.> calls\\%1.done\r\n";

CPanelEvent MakeEvent(int32_t key, const std::string& combined) {
  CPanelEvent e{};
  e.Key = key;
  std::snprintf(e.Combined, sizeof e.Combined, "%s", combined.c_str());
  std::snprintf(e.Display, sizeof e.Display, "status of %d", key);
  return e;
}

class OutputWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    GetCurrentDirectoryA(sizeof savedCwd_, savedCwd_);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.path().c_str()));
    dir_.MakeDir("LOG");
    dir_.MakeDir("calls");
    dir_.MakeDir("win");
    _putenv_s("ZODIVEV_WINDOWS_DIR", dir_.File("win").c_str());
    module_.emplace("C:\\zodivev\\ORVALDIX.dll");
    dir_.Write("ORVALDIX.BAT", kRecorder);
  }

  void TearDown() override {
    module_.reset();
    _putenv_s("ZODIVEV_WINDOWS_DIR", "");
    SetCurrentDirectoryA(savedCwd_);
  }

  // The recorded call of the event with this key: its lines, "" when none
  // came in time.
  std::string WaitForCall(int key) {
    std::string name = "calls/" + std::to_string(key);
    EXPECT_TRUE(WaitUntil([&] { return dir_.Exists(name + ".done"); }))
        << "no batch call for " << key;
    return dir_.Read(name + ".rec");
  }

  std::vector<std::string> LogFiles(const char* extension) const {
    return EventFiles(dir_.List("LOG"), extension);
  }

  testsupport::CScratchDir dir_;
  CRecordingHost host_;

 private:
  char savedCwd_[MAX_PATH];
  std::optional<CModuleUnderTest> module_;
};

TEST_F(OutputWin32Test, IniModeStoresTheTextsWithTheSystemsProfileWriter) {
  Settings.WriteMsgToIni = 1;
  OutputEvent(MakeEvent(7, "Melder  12   Halle Ost Eingang"), &host_);
  EXPECT_EQ(dir_.Read("win/kjamsg.ini"), "[Messages]\r\n7=\"Melder 12 Halle Ost Eingang\"\r\n");
  EXPECT_EQ(dir_.Read("win/kjamsg1.ini"), "[Messages]\r\n7=\"Melder 12 Hall\"\r\n");
  // The 15th character, the 'e' of "Halle", stands in neither part.
  EXPECT_EQ(dir_.Read("win/kjamsg2.ini"), "[Messages]\r\n7=\" Ost Eingang\"\r\n");
  EXPECT_TRUE(LogFiles("MSG").empty());
  std::vector<std::string> alr = LogFiles("ALR");
  ASSERT_EQ(alr.size(), 1u);
  // The hex name is empty: the line ends in a blank after the .ALR path.
  EXPECT_EQ(WaitForCall(7), "arg1=[7]\r\narg2=[.\\LOG\\" + alr[0] +
                                "]\r\narg3=[]\r\narg4=[]\r\n--\r\n" +
                                "7\r\nMelder  12   Halle Ost Eingang\r\n0\r\n0\r\n0\r\n0\r\n");
}

TEST_F(OutputWin32Test, IniModeReplacesTheKeyAndKeepsEverythingElse) {
  Settings.WriteMsgToIni = 1;
  Settings.Write2ndMsgToIni = 0;
  dir_.Write("win/kjamsg.ini",
             "[Other]\r\n"
             "x=1\r\n"
             "[Messages]\r\n"
             "7=\"old text\"\r\n"
             "8=\"keep me\"\r\n");
  OutputEvent(MakeEvent(7, "new  text"), &host_);
  OutputEvent(MakeEvent(-5, "minus"), &host_);
  std::string text = dir_.Read("win/kjamsg.ini");
  EXPECT_EQ(text,
            "[Other]\r\nx=1\r\n[Messages]\r\n7=\"new text\"\r\n8=\"keep me\"\r\n-5=\"minus\"\r\n");
  EXPECT_FALSE(dir_.Exists("win/kjamsg1.ini"));
  WaitForCall(7);
  WaitForCall(-5);
}

// A reader that holds an event file open (a batch file still typing it, a
// virus scanner) keeps Windows from deleting any name of that file at once.
// The next events write temporary files of their own, so such a file never
// stands in their way, and each event keeps its own text under one name.
TEST_F(OutputWin32Test, AnEventFileHeldOpenDoesNotDisturbTheNextEvents) {
  OutputEvent(MakeEvent(1, "first"), &host_);
  std::vector<std::string> msg = LogFiles("MSG");
  ASSERT_EQ(msg.size(), 1u);
  HANDLE held = CreateFileA(dir_.File("LOG/" + msg[0]).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  OutputEvent(MakeEvent(2, "second"), &host_);
  OutputEvent(MakeEvent(3, "third"), &host_);
  CloseHandle(held);

  std::vector<std::string> alr = LogFiles("ALR");
  msg = LogFiles("MSG");
  ASSERT_EQ(alr.size(), 3u);
  ASSERT_EQ(msg.size(), 3u);
  const char* texts[] = {"first", "second", "third"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(alr[i].substr(0, 8), msg[i].substr(0, 8)) << "one name per event";
    EXPECT_EQ(dir_.Read("LOG/" + msg[i]),
              std::string(texts[i]) + "\r\n[Messages]\r\nMsg1=" + texts[i] + "\r\n");
  }
  for (const std::string& name : dir_.List("LOG"))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "a temporary file was left: " << name;
  for (int key = 1; key <= 3; ++key) WaitForCall(key);
}

}  // namespace
