// SPDX-License-Identifier: Apache-2.0
// orvaldix.exe check and zodivev.exe check on Windows, as a commissioning
// engineer runs them: the real tool and host on a real module in a scratch
// working directory, the port a COM port
// that ./run test-windows links to a pseudo-terminal (the first of
// ORVALDIX_E2E_PORTS), the batch files run by cmd.exe.
//
// The module is a copy named CHECKW.dll, so that its settings file, batch
// file and pipe (\\.\pipe\CHECKW) are this test's alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <windows.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CScratchDir;

struct CResult {
  int code = -1;  // exit code; -1 when it did not end
  std::string output;
  std::vector<std::string> lines;
};

CResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  CChild child(argv);
  int status = child.Wait(60000);
  child.WaitForLine("\x01 never printed", 60000);  // returns at the end of the output
  CResult r;
  if (status != -1 && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.output = child.Output();
  r.lines = child.Lines();
  return r;
}

// ORVALDIX's own tool, whose check judges the settings too.
CResult RunTool(const std::vector<std::string>& args) {
  return RunProgram(testsupport::ToolPath(), args);
}

std::vector<std::string> LinesWith(const CResult& r, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : r.lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

bool HasLine(const CResult& r, const std::string& prefix, const std::string& text) {
  for (const std::string& line : LinesWith(r, prefix))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A pseudo-terminal refuses parity: the line runs 8N1.
constexpr char kSettings[] = "[Config]\r\nPort=COM2\r\nMode=96,N,8,1\r\n";
constexpr char kBatch[] =
    "@echo off\r\n"
    "echo %* >> calls.txt\r\n";
constexpr char kAlarm[] =
    "@echo off\r\n"
    "echo alarm %1 >> calls.txt\r\n";

// A working directory in which a start works: settings on COM2, which the
// test maps to its COM port, LOG\, both batch files.
class CheckWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ports = std::getenv("ORVALDIX_E2E_PORTS");
    if (ports == nullptr || *ports == '\0')
      GTEST_SKIP() << "set ORVALDIX_E2E_PORTS to the COM ports of a linked pair (./run "
                      "test-windows links two pseudo-terminals as COM33,COM34)";
    port_ = std::string(ports).substr(0, std::string(ports).find(','));
    Populate(dir_);
  }

  static void Populate(const CScratchDir& dir) {
    ASSERT_TRUE(
        CopyFileA(testsupport::ModulePath().c_str(), dir.File("CHECKW.dll").c_str(), FALSE));
    dir.Write("CHECKW.INI", kSettings);
    dir.MakeDir("LOG");
    dir.Write("CHECKW.BAT", kBatch);
    dir.Write("kjarun.cmd", kAlarm);
  }

  std::vector<std::string> Args(const CScratchDir& dir) const {
    return {"check",      "--workdir",     dir.path(),
            "--port-map", "COM2=" + port_, dir.File("CHECKW.dll")};
  }

  CScratchDir dir_;
  std::string port_;
};

TEST_F(CheckWindows, WorkingFolderPassesAndEveryLineIsAFinding) {
  CResult r = RunTool(Args(dir_));
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "port COM2 is " + port_ + " (--port-map)")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", port_ + " opens (exclusively, binary, no flow control, 9600 baud"))
      << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "\\LOG\\<hex>.ALR")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "pipe \\\\.\\pipe\\CHECKW")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "\\CHECKW.BAT: run by cmd.exe for each event")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "\\kjarun.cmd: run by cmd.exe as 'kjarun.cmd 5000'")) << r.output;
  EXPECT_TRUE(HasLine(r, "note: ", "cmd.exe has no syntax check")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "a start of CHECKW in ")) << r.output;
  for (const std::string& line : r.lines) {
    EXPECT_TRUE(line.rfind("ok: ", 0) == 0 || line.rfind("note: ", 0) == 0)
        << "not a finding: " << line;
  }
  // Read as a start reads, but the write-back is left to a start.
  EXPECT_EQ(dir_.Read("CHECKW.INI"), kSettings);
  // The batch files were looked at, never run.
  EXPECT_FALSE(dir_.Exists("calls.txt"));
}

// One thing broken in an otherwise working folder: check names it, and it
// alone, and says no.
struct CBrokenCase {
  const char* legend;
  std::function<void(const CScratchDir&, std::vector<std::string>*)> breakIt;
  const char* problem;  // text of the one "problem: " line expected
};

const CBrokenCase kBrokenCases[] = {
    {"port mapped to a COM port the system does not have",
     [](const CScratchDir&, std::vector<std::string>* a) { (*a)[4] = "COM2=COM250"; },
     "cannot open COM250 for COM2: no such port"},
    {"port name that is no COM port and has no mapping",
     [](const CScratchDir& d, std::vector<std::string>* a) {
       d.Write("CHECKW.INI", "[Config]\r\nPort=PANEL\r\nMode=96,N,8,1\r\n");
       a->erase(a->begin() + 3, a->begin() + 5);
     },
     "port PANEL: the name PANEL is not a port"},
    {"mode with a baud rate of 0",
     [](const CScratchDir& d, auto*) {
       d.Write("CHECKW.INI", "[Config]\r\nPort=COM2\r\nMode=0,N,8,1\r\n");
     },
     "baud rate '0'"},
    {"no batch file", [](const CScratchDir& d, auto*) { DeleteFileA(d.File("CHECKW.BAT").c_str()); },
     "no CHECKW.BAT in the working directory"},
    {"a directory in the batch file's place",
     [](const CScratchDir& d, auto*) {
       DeleteFileA(d.File("CHECKW.BAT").c_str());
       d.MakeDir("CHECKW.BAT");
     },
     "CHECKW.BAT is not a regular file"},
    {"a shell script as the batch file",
     [](const CScratchDir& d, auto*) { d.Write("CHECKW.BAT", "#!/bin/sh\necho \"$@\"\n"); },
     "is a shell script (#!/bin/sh), but it is run by cmd.exe"},
    {"an empty batch file", [](const CScratchDir& d, auto*) { d.Write("CHECKW.BAT", "\r\n"); },
     "CHECKW.BAT is empty"},
    {"a program in the batch file's place",
     [](const CScratchDir& d, auto*) {
       ASSERT_TRUE(CopyFileA(testsupport::HostPath().c_str(), d.File("CHECKW.BAT").c_str(), FALSE));
     },
     "CHECKW.BAT is a binary, but CHECKW.BAT is run by cmd.exe"},
    {"watchdog on, but no kjarun.cmd",
     [](const CScratchDir& d, auto*) { DeleteFileA(d.File("kjarun.cmd").c_str()); },
     "no kjarun.cmd"},
    {"a file in the LOG folder's place",
     [](const CScratchDir& d, auto*) {
       RemoveDirectoryA(d.File("LOG").c_str());
       d.Write("LOG", "");
     },
     "a file named LOG stands in its place"},
    {"INI mode with a Windows directory that does not exist",
     [](const CScratchDir& d, std::vector<std::string>* a) {
       d.Write("CHECKW.INI", std::string(kSettings) + "WriteMsgToIni=1\r\n");
       a->insert(a->begin() + 1, {"--windows-dir", d.File("no-such-dir")});
     },
     "is not a directory: the event texts"},
    {"--run-dir, which a start here refuses",
     [](const CScratchDir& d, std::vector<std::string>* a) {
       a->insert(a->begin() + 1, {"--run-dir", d.path()});
     },
     "has no use here: the pipe is \\\\.\\pipe\\CHECKW"},
};

TEST_F(CheckWindows, EachBrokenThingIsNamedAlone) {
  for (const CBrokenCase& c : kBrokenCases) {
    SCOPED_TRACE(c.legend);
    CScratchDir dir;
    Populate(dir);
    std::vector<std::string> args = Args(dir);
    c.breakIt(dir, &args);
    CResult r = RunTool(args);
    EXPECT_EQ(r.code, 1) << r.output;
    std::vector<std::string> problems = LinesWith(r, "problem: ");
    ASSERT_EQ(problems.size(), 1u) << r.output;
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << r.output;
    EXPECT_TRUE(HasLine(r, "note: ", "1 problem found")) << r.output;
  }
}

// No LOG folder is no problem when a start can make it: a note.
TEST_F(CheckWindows, AMissingLogFolderIsANoteWhenAStartCanMakeIt) {
  ASSERT_TRUE(RemoveDirectoryA(dir_.File("LOG").c_str()));
  CResult r = RunTool(Args(dir_));
  EXPECT_EQ(r.code, 0) << r.output;
  // The folder as Windows spells it (C:\users\...), not the test's path.
  EXPECT_TRUE(HasLine(r, "note: ", "no LOG folder in ")) << r.output;
  EXPECT_TRUE(HasLine(r, "note: ", ": a start makes it")) << r.output;
  EXPECT_FALSE(dir_.Exists("LOG"));
}

// Whether a folder takes files is found by making one, which no attribute
// tells. Under Wine, Z:\sys\kernel is Linux's /sys/kernel, a folder where no
// one (root neither, as the tests run) may create a file.
TEST_F(CheckWindows, FolderThatTakesNoFileIsNamed) {
  const std::string locked = "Z:\\sys\\kernel";
  DWORD attributes = GetFileAttributesA(locked.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    GTEST_SKIP() << "no " << locked << " (not under Wine on Linux)";
  dir_.Write("CHECKW.INI", std::string(kSettings) + "WriteMsgToIni=1\r\n");
  std::vector<std::string> args = Args(dir_);
  args.insert(args.begin() + 1, {"--windows-dir", locked});
  CResult r = RunTool(args);
  EXPECT_EQ(r.code, 1) << r.output;
  std::vector<std::string> problems = LinesWith(r, "problem: ");
  ASSERT_EQ(problems.size(), 1u) << r.output;
  EXPECT_NE(problems[0].find("cannot create files in the Windows directory " + locked + ": "),
            std::string::npos)
      << r.output;
  EXPECT_NE(problems[0].find(": the event texts (kjamsg.ini) are lost"), std::string::npos)
      << r.output;
}

// A host that serves the module already holds its pipe: a second start of
// the same module would not start, and check says who is in the way.
TEST_F(CheckWindows, PipeOfARunningHostIsInUse) {
  CScratchDir other;
  Populate(other);
  CChild host({testsupport::HostPath(), "run", "--workdir", other.path(), "--port-map",
              "COM2=COM250", other.File("CHECKW.dll")});
  ASSERT_GE(host.WaitForLine("CHECKW: Ready.", 60000), 0) << host.Output();
  CResult r = RunTool(Args(dir_));
  host.Stop();
  EXPECT_EQ(r.code, 1) << r.output;
  std::vector<std::string> problems = LinesWith(r, "problem: ");
  ASSERT_EQ(problems.size(), 1u) << r.output;
  EXPECT_NE(problems[0].find("another zodivev serves \\\\.\\pipe\\CHECKW; stop it first"),
            std::string::npos)
      << r.output;
}

// The host's own check: the interface, the port the module asks for, the
// pipe; the settings file read but left as it was.
TEST_F(CheckWindows, HostCheckSaysWhatTheModuleAsksFor) {
  CResult r = RunProgram(testsupport::HostPath(), Args(dir_));
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "exports the plug-in interface")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "CHECKW opens port COM2 in mode 96,N,8,1")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "port COM2 is " + port_ + " (--port-map)")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", port_ + " opens")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "pipe \\\\.\\pipe\\CHECKW")) << r.output;
  EXPECT_EQ(dir_.Read("CHECKW.INI"), kSettings);
  EXPECT_FALSE(dir_.Exists("calls.txt"));
}

// A file that is no plug-in: refused by both, and no settings file is made
// after its name.
TEST_F(CheckWindows, NotAPluginIsRefused) {
  CScratchDir dir;
  dir.Write("NOTES.dll", "not a module, a text file\r\n");
  for (const std::string& program : {testsupport::ToolPath(), testsupport::HostPath()}) {
    SCOPED_TRACE(program);
    CResult r = RunProgram(program, {"check", "--workdir", dir.path(), dir.File("NOTES.dll")});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(HasLine(r, "problem: ", "cannot load module")) << r.output;
    EXPECT_FALSE(dir.Exists("NOTES.INI"));
  }
}

}  // namespace
