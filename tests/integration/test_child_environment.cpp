// SPDX-License-Identifier: Apache-2.0
// What the plug-in's children learn from their environment: the batch file
// of each event is told its module, the event's type and key, kjarun.cmd
// the module whose watchdog fired; their arguments stay as they were. The
// real host with the real module (and a renamed copy of it), a
// pseudo-terminal per module as its panel's line, and command files that
// record what they were given.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CompleteLines;
using testsupport::CPtyPair;
using testsupport::CScratchDir;
using testsupport::Layout1Frame;

// One line per call: the arguments, each followed by '|', then the three
// variables ("unset" for one that is not there).
constexpr char kRecordingCommand[] =
    "#!/bin/sh\n"
    "printf '%s|' \"$@\" >> calls.txt\n"
    "printf 'module=%s type=%s key=%s\\n' \"${ORVALDIX_MODULE-unset}\" "
    "\"${ORVALDIX_EVENT_TYPE-unset}\" \"${ORVALDIX_KEY-unset}\" >> calls.txt\n";

// The module's file under another name: ABC.so is the module ABC.
void CopyModule(const CScratchDir& dir, const std::string& name) {
  std::ifstream in(testsupport::ModulePath(), std::ios::binary);
  dir.Write(name, std::string(std::istreambuf_iterator<char>(in), {}), 0755);
}

struct CCall {
  std::string args, environment;
};

std::vector<CCall> Calls(const CScratchDir& dir) {
  std::vector<CCall> calls;
  for (const std::string& line : CompleteLines(dir.Read("calls.txt"))) {
    size_t split = line.rfind('|');
    calls.push_back({line.substr(0, split + 1), line.substr(split + 1)});
  }
  return calls;
}

// "8000|./LOG/<hex>.MSG|<hex>|": the key, the .MSG path and its name, the
// same eight hexadecimal digits in both (no std::regex: g++ 12 warns inside
// it under the sanitizers' optimisation).
bool IsKeyPathName(const std::string& args) {
  const std::string head = "8000|./LOG/";
  if (args.size() != head.size() + 8 + 5 + 8 + 1 || args.compare(0, head.size(), head) != 0)
    return false;
  const std::string hex = args.substr(head.size(), 8);
  if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
  return args.substr(head.size() + 8) == ".MSG|" + hex + "|";
}

TEST(ChildEnvironment, EachEventsBatchFileIsToldItsModuleTypeAndKey) {
  struct {
    const char* legend;
    const char* module;  // the module's base name; ORVALDIX is the build's own file
  } modules[] = {{"the module as built", "ORVALDIX"}, {"a renamed copy", "ABC"}};
  struct {
    const char* legend;
    uint8_t type;
    const char* environment;
  } frames[] = {
      {"an Alarm", 0x01, "type=alarm key=8000"},
      {"a Stoerung", 0x08, "type=stoerung key=8000"},
      {"a byte of two types names none, and the host's stale value is gone", 0x21,
       "type=unset key=8000"},
  };
  for (const auto& m : modules) {
    SCOPED_TRACE(m.legend);
    const std::string module = m.module;
    CScratchDir dir;
    CPtyPair pty;
    dir.MakeDir("LOG");
    dir.Write(module + ".INI", "[Config]\nIgnoreStoerung=0\nIgnoreInspektion=0\n");
    dir.Write(module + ".BAT", kRecordingCommand, 0755);
    std::string file = testsupport::ModulePath();
    if (module != "ORVALDIX") {
      CopyModule(dir, module + ".so");
      file = dir.File(module + ".so");
    }
    // The host's own values of the names never reach a child.
    CChild host({testsupport::HostPath(), "run", "--workdir", dir.path(), "--port-map",
                 "COM2=" + pty.slavePath(), file},
                "", {{"ORVALDIX_EVENT_TYPE", "stale"}, {"ORVALDIX_MODULE", "stale"}});
    ASSERT_GE(host.WaitForLine("Waiting for incoming data", 60000), 0) << host.Output();
    for (size_t i = 0; i < std::size(frames); ++i) {
      SCOPED_TRACE(frames[i].legend);
      // One at a time: the batch files run side by side, and each appends.
      pty.Write(Layout1Frame(frames[i].type, 0x12, "Melder 12", "Halle 3", ""));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return Calls(dir).size() > i; }))
          << dir.Read("calls.txt") << host.Output();
      const CCall call = Calls(dir)[i];
      EXPECT_EQ(call.environment, "module=" + module + " " + frames[i].environment);
      // The arguments as they always were: key, path, name.
      EXPECT_TRUE(IsKeyPathName(call.args)) << call.args;
    }
  }
}

// Two modules in one folder share one kjarun.cmd: the alarm of the one
// whose panel fell silent names that module, not the other.
TEST(ChildEnvironment, TheWatchdogsAlarmNamesItsModule) {
  CScratchDir dir;
  CPtyPair quiet, silent;
  dir.MakeDir("LOG");
  dir.Write("ORVALDIX.INI", "[WatchDog]\nWatchDogActive=0\n");
  dir.Write("ORVALDIX.BAT", kRecordingCommand, 0755);
  dir.Write("ABC.INI", "[Config]\nPort=COM3\n[WatchDog]\nTimeout=0\nStartAlarm=5003\n");
  dir.Write("ABC.BAT", kRecordingCommand, 0755);
  dir.Write("kjarun.cmd", kRecordingCommand, 0755);
  CopyModule(dir, "ABC.so");
  CChild host({testsupport::HostPath(), "run", "--workdir", dir.path(), "--port-map",
               "COM2=" + quiet.slavePath(), "--port-map", "COM3=" + silent.slavePath(),
               testsupport::ModulePath(), dir.File("ABC.so")});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Calls(dir).empty(); }))
      << "no watchdog alarm: " << host.Output();
  const CCall call = Calls(dir)[0];
  EXPECT_EQ(call.args, "5003|");
  EXPECT_EQ(call.environment, "module=ABC type=watchdog key=5003");
}

}  // namespace
