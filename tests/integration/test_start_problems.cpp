// SPDX-License-Identifier: Apache-2.0
// What a start says about the command files that would fail, and what the
// check says about them: the real host with the real module (copied under
// the name a row needs) in a scratch folder, COM2 on a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CPtyPair;
using testsupport::CScratchDir;

constexpr char kBatch[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> calls.txt\n";
constexpr char kCrlfBatch[] =
    "#!/bin/sh\r\n"
    "printf '%s\\n' \"$*\" >> calls.txt\r\n";
constexpr char kAlarm[] =
    "#!/bin/sh\n"
    "echo alarm >> calls.txt\n";
constexpr char kCrlfAlarm[] =
    "#!/bin/sh\r\n"
    "echo alarm >> calls.txt\r\n";

std::string ReadAll(const std::string& path) {
  std::string bytes;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
  std::fclose(in);
  return bytes;
}

struct CCase {
  const char* legend;
  const char* module;  // the module's file name in the folder
  const char* batch;   // its batch file's name
  const char* batchText;
  const char* alarmText;
  const char* startLine;  // in the start's lines; "" when none is said
  const char* problem;    // in orvaldix check's problem line; "" when none
};

const CCase kCases[] = {
    {"a blank in the module's name: its batch file cannot be named on the command line",
     "ORV DIX.so", "ORV DIX.BAT", kBatch, kAlarm,
     "warning: cannot start ORV DIX.BAT: the name ORV DIX.BAT holds a blank, and a command line "
     "splits at blanks, so 'ORV' would be started instead; rename the module file and its "
     "command file without blanks (e.g. ORV_DIX and ORV_DIX.BAT); events are written but not "
     "handed on",
     "the name ORV DIX.BAT holds a blank"},
    {"a batch file with CRLF line ends after its #! line", "ORVALDIX.so", "ORVALDIX.BAT",
     kCrlfBatch, kAlarm, "/ORVALDIX.BAT has CRLF (Windows) line ends", "CRLF"},
    {"kjarun.cmd with CRLF line ends after its #! line", "ORVALDIX.so", "ORVALDIX.BAT", kBatch,
     kCrlfAlarm, "/kjarun.cmd has CRLF (Windows) line ends", "CRLF"},
    {"both with LF line ends: nothing to say", "ORVALDIX.so", "ORVALDIX.BAT", kBatch, kAlarm, "",
     ""},
};

TEST(StartProblems, SaidAtStartAndByTheCheck) {
  const std::string module = ReadAll(testsupport::ModulePath());
  ASSERT_FALSE(module.empty());
  for (const CCase& c : kCases) {
    SCOPED_TRACE(c.legend);
    CScratchDir dir;
    CPtyPair pty;
    dir.Write(c.module, module, 0755);
    dir.MakeDir("LOG");
    dir.Write(c.batch, c.batchText, 0755);
    dir.Write("kjarun.cmd", c.alarmText, 0755);

    // The check first: the running host would hold the port.
    CChild check({testsupport::ToolPath(), "check", "--workdir", dir.path(), "--port-map",
                  "COM2=" + pty.slavePath(), dir.File(c.module)});
    const int status = check.Wait(60000);
    check.WaitForLine("\x01 never printed", 60000);  // returns at the end of the output
    const std::string checked = check.Output();
    bool found = false;
    for (const std::string& line : check.Lines())
      found = found || (line.rfind("problem: ", 0) == 0 && *c.problem != '\0' &&
                        line.find(c.problem) != std::string::npos);
    if (*c.problem != '\0') {
      EXPECT_TRUE(found) << checked;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << checked;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << checked;
    }

    CChild host({testsupport::HostPath(), "run", "--workdir", dir.path(), "--port-map",
                 "COM2=" + pty.slavePath(), dir.File(c.module)});
    ASSERT_GE(host.WaitForLine("Waiting for incoming data", 60000), 0) << host.Output();
    const std::string said = host.Output();
    EXPECT_EQ(host.Stop(), 0) << said;
    if (*c.startLine != '\0') {
      EXPECT_NE(said.find(c.startLine), std::string::npos) << said;
      // One line, not one per module part that looks.
      size_t first = said.find(c.startLine);
      EXPECT_EQ(said.find(c.startLine, first + 1), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("warning: cannot start"), std::string::npos) << said;
      EXPECT_EQ(said.find("CRLF"), std::string::npos) << said;
    }
  }
}

// Two modules whose ports lead to one device: each would wait for ever for
// the other to let go of it. The host ends with exit code 2 and one line
// that names both modules, their ports and the device.
TEST(StartProblems, TwoModulesOnOneDeviceEndTheStart) {
  struct CRow {
    const char* legend;
    const char* secondPort;  // the second module's Port; the first's is COM2
    bool throughLink;        // the second port is mapped to a link to the pty
  } rows[] = {
      {"both modules on COM2", "COM2", false},
      {"COM2 on the pty, COM3 on a link to it", "COM3", true},
  };
  for (const CRow& row : rows) {
    SCOPED_TRACE(row.legend);
    CScratchDir dir;
    CPtyPair pty;
    dir.MakeDir("LOG");
    std::vector<std::string> argv{
        testsupport::HostPath(),  "run", "--workdir", dir.path(), "--port-map",
        "COM2=" + pty.slavePath()};
    const std::string link = dir.File("panel");
    if (row.throughLink) {
      ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
      argv.insert(argv.end(), {"--port-map", std::string(row.secondPort) + "=" + link});
    }
    for (const std::string name : {"ALPHA", "BETA"}) {
      const std::string port = name == "ALPHA" ? "COM2" : row.secondPort;
      dir.Write(name + ".INI", "[Config]\nPort=" + port + "\n[WatchDog]\nWatchDogActive=0\n");
      dir.Write(name + ".BAT", kBatch, 0755);
      dir.Write(name + ".so", ReadAll(testsupport::ModulePath()), 0755);
      argv.push_back(dir.File(name + ".so"));
    }
    CChild host(argv);
    const int status = host.Wait(60000);
    host.WaitForLine("\x01 never printed", 60000);  // returns at the end of the output
    const std::string said = host.Output();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
    bool named = false;
    for (const std::string& line : host.Lines())
      named = named || (line.find("stopping with exit code 2") != std::string::npos &&
                        line.find("module ALPHA's port COM2") != std::string::npos &&
                        line.find(std::string("module BETA's port ") + row.secondPort) !=
                            std::string::npos &&
                        line.find("are one device, " + pty.slavePath()) != std::string::npos);
    EXPECT_TRUE(named) << said;
    EXPECT_EQ(said.find("in use by another program"), std::string::npos) << said;
  }
}

}  // namespace
