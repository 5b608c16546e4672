// SPDX-License-Identifier: Apache-2.0
// Operations: the commissioning commands (ORVALDIX's own orvaldix check and
// decode, the host's zodivev check and ports), the systemd unit, the
// notifications of a run under systemd, and the panel charset of the status
// lines. The real host, tool and module on real files, with a
// pseudo-terminal as the panel's line.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/notify_socket.h"
#include "tests/support/nobody.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CNotifySocket;
using testsupport::CPtyPair;
using testsupport::CScratchDir;
using testsupport::HostPath;
using testsupport::ModulePath;
using testsupport::NowMs;
using testsupport::ToolPath;

// What a finished program left behind: its exit code and its output, both as one text and split
// into lines. Tests match whole-line findings through HasLine on `lines`, and search `output`
// where a match may sit anywhere or span a line end.
struct CResult {
  // Starts at -1 so that a timeout or a death by signal can never pass for one of the exit codes
  // the tests expect: 0, 1 or 2.
  int code = -1;  // exit code; -1 when it did not end or died of a signal
  std::string output;
  std::vector<std::string> lines;
};

// Runs `program` with `args` to its end and takes all it printed.
CResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd = "",
                   const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  CChild child(argv, cwd, env);
  int status = child.Wait(60000);
  child.WaitForLine("\x01 never printed", 60000);  // returns at the end of the output
  CResult r;
  if (status != -1 && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.output = child.Output();
  r.lines = child.Lines();
  return r;
}

// Runs the host program, zodivev, under the same waiting rules as RunProgram.
CResult RunHost(const std::vector<std::string>& args, const std::string& cwd = "",
                const std::map<std::string, std::string>& env = {}) {
  return RunProgram(HostPath(), args, cwd, env);
}

// Runs the tool, orvaldix. It takes no environment, because no test here needs to set one for it.
CResult RunTool(const std::vector<std::string>& args, const std::string& cwd = "") {
  return RunProgram(ToolPath(), args, cwd);
}

// True when a single line both begins with `prefix` and contains `text`; the two may not come from
// different lines. `rfind(prefix, 0)` can match only at position 0, which makes it a starts-with
// test. An empty `text` is found in every line, so the ports tests pass "" to check the prefix
// alone.
bool HasLine(const CResult& r, const std::string& prefix, const std::string& text) {
  for (const std::string& line : r.lines)
    if (line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos) return true;
  return false;
}

// Appends its arguments as one line to calls.txt in the current directory. A check must not run
// the command files, so a calls.txt that appears after one shows that it did.
constexpr char kBatch[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> calls.txt\n";
// Stands in for kjarun.cmd and writes to the same calls.txt as the batch file, with "alarm" in
// front so that the two can be told apart.
constexpr char kAlarm[] =
    "#!/bin/sh\n"
    "printf 'alarm %s\\n' \"$1\" >> calls.txt\n";

// A working directory in which a start works: settings on a port name that
// the test maps to its pseudo-terminal, LOG/, both command files.
class CheckTest : public ::testing::Test {
 protected:
  // The tests of this fixture start from a folder with nothing wrong in it, so a finding of a
  // problem comes from what the test itself changed. HostCheckTest inherits the same folder.
  void SetUp() override {
    dir_.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n");
    dir_.MakeDir("LOG");
    dir_.Write("ORVALDIX.BAT", kBatch);
    dir_.Write("kjarun.cmd", kAlarm);
  }

  // The command line of a check on this folder. Positions count: the port mapping sits at elements
  // 3 and 4 and the module file is last, which RightsOfAnUnprivilegedUserAreReal relies on when it
  // replaces the last element.
  std::vector<std::string> Args() const {
    return {"check",     "--workdir", dir_.path(), "--port-map", "PANEL=" + pty_.slavePath(),
            ModulePath()};
  }

  CScratchDir dir_;
  CPtyPair pty_;
};

TEST_F(CheckTest, WorkingFolderPassesAndEveryLineIsAFinding) {
  CResult r = RunTool(Args());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "port PANEL is " + pty_.slavePath())) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "opens")) << r.output;
  EXPECT_TRUE(HasLine(r, "note: ", "pseudo-terminal")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "a start of ORVALDIX")) << r.output;
  for (const std::string& line : r.lines) {
    EXPECT_TRUE(line.rfind("ok: ", 0) == 0 || line.rfind("note: ", 0) == 0)
        << "not a finding: " << line;
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), line), 1) << "said twice: " << line;
  }
}

TEST_F(CheckTest, ReadsTheSettingsAsAStartDoes) {
  // Timeout and SleepAfterAlarm differ from each other and the other keys are left out, so the
  // lines below show both values that were read and values that were filled in by default. The
  // leading comment line would be lost or moved by a careless rewrite.
  const std::string settings =
      "; kept\n[Config]\nPort=PANEL\n[WatchDog]\nTimeout=2\nSleepAfterAlarm=1\n";
  dir_.Write("ORVALDIX.INI", settings);
  CResult r = RunTool(Args());
  EXPECT_EQ(r.code, 0) << r.output;
  // Read as a start reads, but the write-back of the missing keys is left
  // to a start.
  EXPECT_EQ(dir_.Read("ORVALDIX.INI"), settings);
  EXPECT_TRUE(HasLine(r, "ok: ", "a start writes each missing key back")) << r.output;
  // The watchdog's timing from the values read: 2 x 120 s, 1 x 60 + 1 s.
  EXPECT_TRUE(HasLine(r, "ok: ", "'kjarun.cmd 5000' after 240 s")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "repeats every 61 s")) << r.output;
  // No Mode is set above, so this is the default one. Its first part counts hundreds of baud: 96
  // gives 9600.
  EXPECT_TRUE(HasLine(r, "ok: ", "mode 96,N,8,1: 9600 baud, no parity, 8 data bits, 1 stop bit"))
      << r.output;
  // With no Ignore key in the file the defaults apply: Alarm is processed, while Ruhe and Meldung
  // are suppressed. That is why the single setting IgnoreAlarm=1 in the table below leaves no
  // event type at all.
  EXPECT_TRUE(HasLine(r, "ok: ", "event types processed: Alarm")) << r.output;
  EXPECT_TRUE(HasLine(r, "note: ", "event types suppressed: Ruhe, Meldung")) << r.output;
}

// One thing broken in an otherwise working folder: check names it and says
// no. Each row breaks what users break when commissioning.
struct CBrokenCase {
  const char* legend;
  std::function<void(const CScratchDir&, std::vector<std::string>*)> breakIt;
  const char* problem;  // text of the "problem: " line expected
};

void SetIni(const CScratchDir& dir, const std::string& extra) {
  dir.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n" + extra);
}

const CBrokenCase kBrokenCases[] = {
    {"batch file saved with CRLF line ends",
     [](const CScratchDir& d, auto*) { d.Write("ORVALDIX.BAT", "#!/bin/sh\r\necho hi\r\n"); },
     "CRLF"},
    {"batch file is a Windows batch file",
     [](const CScratchDir& d, auto*) { d.Write("ORVALDIX.BAT", "@echo off\ncall alarm.exe %1\n"); },
     "Windows batch file"},
    {"batch file with a shell syntax error",
     [](const CScratchDir& d, auto*) {
       // The `if` is never closed by `fi`. The shell can only notice that at the end of the file,
       // so a look at the first line alone would not find it.
       d.Write("ORVALDIX.BAT", "#!/bin/sh\nif [ -n \"$1\" ]; then\n");
     },
     "not a valid shell script"},
    {"no batch file", [](const CScratchDir& d, auto*) { unlink(d.File("ORVALDIX.BAT").c_str()); },
     "no ORVALDIX.BAT"},
    {"a directory in the batch file's place",
     [](const CScratchDir& d, auto*) {
       unlink(d.File("ORVALDIX.BAT").c_str());
       d.MakeDir("ORVALDIX.BAT");
     },
     "not a regular file"},
    {"watchdog on, but no kjarun.cmd",
     [](const CScratchDir& d, auto*) { unlink(d.File("kjarun.cmd").c_str()); }, "no kjarun.cmd"},
    {"port name without a mapping",
     [](const CScratchDir&, std::vector<std::string>* a) {
       a->erase(a->begin() + 3, a->begin() + 5);
     },
     "PANEL is not mapped to a device"},
    {"mapped device does not exist",
     [](const CScratchDir&, std::vector<std::string>* a) {
       (*a)[4] = "PANEL=/dev/zodivev-no-such-tty";
     },
     "cannot open /dev/zodivev-no-such-tty"},
    {"device path written into Port",
     [](const CScratchDir& d, auto*) { d.Write("ORVALDIX.INI", "[Config]\nPort=/dev/ttyUSB0\n"); },
     "is cut to '/dev/ttyU'"},
    {"mode with an unknown parity",
     [](const CScratchDir& d, auto*) { SetIni(d, "Mode=96,X,8,1\n"); }, "parity 'X'"},
    {"mode with an impossible baud rate",
     [](const CScratchDir& d, auto*) { SetIni(d, "Mode=97,N,8,1\n"); }, "baud rate '97'"},
    {"a file named LOG instead of the folder",
     [](const CScratchDir& d, auto*) {
       rmdir(d.File("LOG").c_str());
       d.Write("LOG", "");
     },
     "a file named LOG stands in its place"},
    {"settings file cannot be used (a directory in its place)",
     [](const CScratchDir& d, auto*) {
       unlink(d.File("ORVALDIX.INI").c_str());
       d.MakeDir("ORVALDIX.INI");
     },
     "cannot use settings file"},
    {"every event type suppressed",
     [](const CScratchDir& d, auto*) { SetIni(d, "IgnoreAlarm=1\n"); },
     "every event type is suppressed"},
    {"a device path in Port: the mapping for that device",
     [](const CScratchDir& d, auto*) { d.Write("ORVALDIX.INI", "[Config]\nPort=/dev/ttyUSB0\n"); },
     "Port takes a port name, not a device path: set Port=COM2 and start with --port-map "
     "COM2=/dev/ttyUSB0"},
    {"a device path in Port: the port's own line says what Port takes",
     [](const CScratchDir& d, auto*) { d.Write("ORVALDIX.INI", "[Config]\nPort=/dev/ttyUSB0\n"); },
     "the name /dev/ttyU is (the start of) a device path, not a port name: Port takes a name"},
    {"a misspelt key: the nearest known key is named",
     [](const CScratchDir& d, auto*) { SetIni(d, "IgnoreStorung=0\n"); },
     "IgnoreStorung: unknown; did you mean IgnoreStoerung? (ORVALDIX.INI line 3 in [Config]"},
    {"a far-off key: unknown, and no guess",
     [](const CScratchDir& d, auto*) { SetIni(d, "Farbe=rot\n"); }, "Farbe: unknown key ("},
    {"a known key in the wrong section",
     [](const CScratchDir& d, auto*) { SetIni(d, "Timeout=2\n"); },
     "Timeout: unknown in [Config]; it belongs in [WatchDog]"},
    {"unknown telegram layout", [](const CScratchDir& d, auto*) { SetIni(d, "ProtocolTyp=3\n"); },
     "ProtocolTyp=3 is neither 1 nor 2"},
    {"field length past its buffer", [](const CScratchDir& d, auto*) { SetIni(d, "Len1=500\n"); },
     "Setting Len1=500 is outside the telegram; using"},
    {"watchdog Timeout 0 alarms whatever the panel does",
     [](const CScratchDir& d, auto*) {
       d.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n[WatchDog]\nTimeout=0\n");
     },
     "Timeout=0"},
    {"watchdog alarm repeating every second",
     [](const CScratchDir& d, auto*) {
       d.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n[WatchDog]\nSleepAfterAlarm=0\n");
     },
     "raised every second"},
    {"INI mode with a Windows directory that does not exist",
     [](const CScratchDir& d, std::vector<std::string>* a) {
       SetIni(d, "WriteMsgToIni=1\n");
       a->insert(a->begin() + 1, {"--windows-dir", d.File("no-such-dir")});
     },
     "is not a directory: the event texts"},
};

TEST_F(CheckTest, EachBrokenSettingIsNamed) {
  for (const CBrokenCase& c : kBrokenCases) {
    SCOPED_TRACE(c.legend);
    CScratchDir dir;
    dir.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n");
    dir.MakeDir("LOG");
    dir.Write("ORVALDIX.BAT", kBatch);
    dir.Write("kjarun.cmd", kAlarm);
    std::vector<std::string> args{
        "check", "--workdir", dir.path(), "--port-map", "PANEL=" + pty_.slavePath(), ModulePath()};
    c.breakIt(dir, &args);
    CResult r = RunTool(args);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(HasLine(r, "problem: ", c.problem)) << r.output;
    // A mapping is for a port name, never for a (cut) device path.
    EXPECT_EQ(r.output.find("--port-map /"), std::string::npos) << r.output;
  }
}

// A start says every problem the check finds in the settings, one line
// each, in the check's words, and names the event types it passes on and
// those it suppresses: nothing is dropped without a word at run time.
TEST_F(CheckTest, AStartSaysEveryProblemTheCheckFinds) {
  struct {
    const char* legend;
    const char* settings;
    size_t problems;  // how many the check finds
    const char* types;
  } cases[] = {
      {"five faults at once",
       "[Config]\nPort=PANEL\nProtocolTyp=3\nLen1=500\nLen2=-4\n[WatchDog]\nTimeout=0\n"
       "SleepAfterAlarm=0\n",
       5,
       "event types passed on: Alarm; suppressed (acknowledged, nothing else): Ruhe, Meldung, "
       "Voralarm, Stoerung, Organisation, Inspektion, Wartung, Revision"},
      {"every type suppressed", "[Config]\nPort=PANEL\nIgnoreAlarm=1\n", 1, nullptr},
      {"faults let through, nothing wrong", "[Config]\nPort=PANEL\nIgnoreStoerung=0\n", 0,
       "event types passed on: Alarm, Stoerung; suppressed (acknowledged, nothing else): Ruhe, "
       "Meldung, Voralarm, Organisation, Inspektion, Wartung, Revision"},
      {"keys and sections in another case are the same keys",
       "[config]\nport=PANEL\nignorestoerung=0\n[WATCHDOG]\ntimeout=2\n", 0,
       "event types passed on: Alarm, Stoerung; suppressed (acknowledged, nothing else): Ruhe, "
       "Meldung, Voralarm, Organisation, Inspektion, Wartung, Revision"},
      {"a misspelt switch: faults are still dropped, and that is said",
       "[Config]\nPort=PANEL\nIgnoreStorung=0\n", 1,
       "event types passed on: Alarm; suppressed (acknowledged, nothing else): Ruhe, Meldung, "
       "Voralarm, Stoerung, Organisation, Inspektion, Wartung, Revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    dir_.Write("ORVALDIX.INI", c.settings);
    CResult check = RunTool(Args());
    std::vector<std::string> problems;
    for (const std::string& line : check.lines)
      if (line.rfind("problem: ", 0) == 0) problems.push_back(line.substr(9));
    EXPECT_EQ(problems.size(), c.problems) << check.output;
    EXPECT_EQ(check.code, c.problems > 0 ? 1 : 0) << check.output;

    CChild host({HostPath(), "run", "--workdir", dir_.path(), "--port-map",
                 "PANEL=" + pty_.slavePath(), ModulePath()});
    EXPECT_GE(host.WaitForLine("Waiting for incoming data", 60000), 0) << host.Output();
    host.Stop();
    const std::vector<std::string> lines = host.Lines();
    for (const std::string& problem : problems) {
      size_t said = 0;
      for (const std::string& line : lines)
        if (line.find(problem) != std::string::npos) ++said;
      EXPECT_EQ(said, 1u) << "not said once at start: " << problem << "\n" << host.Output();
    }
    if (c.types != nullptr) {
      EXPECT_NE(host.Output().find(std::string("ORVALDIX: ") + c.types), std::string::npos)
          << host.Output();
    }
  }
}

// No LOG folder is no problem when a start can make it: a note, and the
// check itself makes nothing.
TEST_F(CheckTest, AMissingLogFolderIsANoteWhenAStartCanMakeIt) {
  ASSERT_EQ(rmdir(dir_.File("LOG").c_str()), 0);
  CResult r = RunTool(Args());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(HasLine(r, "note: ", "no LOG folder in " + dir_.path() + ": a start makes it"))
      << r.output;
  EXPECT_FALSE(dir_.Exists("LOG"));
}

TEST_F(CheckTest, PortHeldByAnotherProgramIsInUse) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. O_CLOEXEC keeps
  // the descriptor out of the tool started below; without it the tool would inherit the very lock
  // it is meant to run into.
  int fd = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file, so the tool, which opens the device anew, conflicts with
  // it. LOCK_NB makes a lock that is already taken fail the test at once instead of hanging it.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  // The check has to run between the flock and the close, because closing the last descriptor
  // releases the lock.
  CResult r = RunTool(Args());
  close(fd);
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(HasLine(r, "problem: ", "in use")) << r.output;
  // The holder is this test process itself, so the pid expected in the note is its own.
  EXPECT_TRUE(HasLine(r, "note: ", "held by pid " + std::to_string(getpid()))) << r.output;
}

// Run as an unprivileged user, as the service runs: a folder that root may
// write but the user may not is a problem, which a check as root cannot see.
TEST_F(CheckTest, RightsOfAnUnprivilegedUserAreReal) {
  if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv";
  chmod(dir_.path().c_str(), 0755);
  chmod(dir_.File("LOG").c_str(), 0755);
  chmod(dir_.File("ORVALDIX.INI").c_str(), 0666);
  chmod(pty_.slavePath().c_str(), 0666);
  std::vector<std::string> args = testsupport::AsNobody();
  args.push_back(testsupport::NobodyReachable(ToolPath()));
  std::vector<std::string> check = Args();
  check.back() = testsupport::NobodyReachable(ModulePath());
  args.insert(args.end(), check.begin(), check.end());
  CChild child(args, "", testsupport::NobodyEnvironment());
  int status = child.Wait(60000);
  child.WaitForLine("\x01 never printed", 60000);
  std::string out = child.Output();
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_NE(out.find("problem: cannot create files in " + dir_.path() + "/LOG"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("note: running as root"), std::string::npos) << out;
}

// A settings file saved with a byte-order mark: read past (the Port in its
// first section is seen), said in one note, not a problem.
TEST_F(CheckTest, AByteOrderMarkIsNotedAndHidesNothing) {
  const std::string settings = "\xEF\xBB\xBF[Config]\r\nPort=PANEL\r\n";
  dir_.Write("ORVALDIX.INI", settings);
  CResult r = RunTool(Args());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(HasLine(r, "note: ", "starts with a UTF-8 byte-order mark")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "port PANEL is " + pty_.slavePath())) << r.output;
  EXPECT_EQ(dir_.Read("ORVALDIX.INI"), settings);
  dir_.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n");
  CResult plain = RunTool(Args());
  EXPECT_FALSE(HasLine(plain, "note: ", "byte-order mark")) << plain.output;
}

// Runs the repair command that the check itself prints, so the advice is tested and not only its
// wording. The command must appear in the output character for character, then turn exit code 1
// into 0 on the same folder.
TEST_F(CheckTest, CrlfBatchFileFixedPasses) {
  dir_.Write("ORVALDIX.BAT", "#!/bin/sh\r\nprintf '%s\\n' \"$*\" >> calls.txt\r\n");
  CResult broken = RunTool(Args());
  EXPECT_EQ(broken.code, 1) << broken.output;
  // The fix the message gives.
  std::string fix = "sed -i 's/\\r$//' " + dir_.File("ORVALDIX.BAT");
  EXPECT_NE(broken.output.find(fix), std::string::npos) << broken.output;
  ASSERT_EQ(std::system(fix.c_str()), 0);
  CResult fixed = RunTool(Args());
  EXPECT_EQ(fixed.code, 0) << fixed.output;
}

// Both programs keep 2 for a wrong command line, apart from 1 for a check that found a problem.
// The three forms are a missing module, a port mapping without "=" and an unknown charset.
TEST(CheckUsage, BadUsageIsExitCodeTwo) {
  for (const std::string& program : {ToolPath(), HostPath()}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(RunProgram(program, {"check"}).code, 2);
    EXPECT_EQ(RunProgram(program, {"check", "--port-map", "COM2", ModulePath()}).code, 2);
    EXPECT_EQ(
        RunProgram(program, {"check", "--panel-charset", "NO-SUCH-CHARSET", ModulePath()}).code, 2);
  }
}

// An accepted Alarm telegram of layout 1 whose first field holds CP850 text.
std::string AlarmTelegramHex(const std::string& field1) {
  // All bytes start as zero and only those the decoder needs are set, 100 in total.
  std::string frame(100, '\0');
  frame[0] = 0x02;
  frame[1] = 0x60;
  frame[4] = 0x03;
  frame[9] = 0x11;
  frame[10] = 0x01;  // Alarm, the one type not suppressed by default
  // Overwrites as many bytes as `field1` has, from offset 58, so the length stays 100: "K\x84lte"
  // is 5 bytes and fills offsets 58 to 62. That holds up to 42 bytes (100 - 58); a longer text
  // would make the frame grow.
  frame.replace(58, field1.size(), field1);
  return testsupport::Hex(frame);
}

// ---- What is no plug-in, and what the host's check knows -------------------

// The file of a shared library this test has loaded anyway: libm.
std::string LibmPath() {
  Dl_info info{};
  // std::cos is overloaded; the pointer's type picks the version for double, whose address dladdr
  // then traces to the file it was loaded from.
  double (*cosine)(double) = &std::cos;
  // dladdr returns 0 when it finds no file for the address. The empty string returned then is
  // caught by the ASSERT in the test below, so that case cannot pass unnoticed.
  if (dladdr(reinterpret_cast<void*>(cosine), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// A module file that is no plug-in is refused by both checks, before
// anything of it is started: no settings file is made after its name.
TEST(NotAPlugin, BothChecksRefuseItAndLeaveNoSettingsFile) {
  CScratchDir files;
  files.Write("notes.so", "not a module, a text file\n");
  struct CCase {
    const char* legend;
    std::string module;
    const char* problem;
  };
  const CCase cases[] = {
      {"a text file", files.File("notes.so"), "cannot load module"},
      {"a shared library of another kind", LibmPath(), "is not a plug-in: it exports none of"},
      {"no file at all", files.File("missing.so"), "no such file"},
  };
  for (const CCase& c : cases) {
    for (const std::string& program : {ToolPath(), HostPath()}) {
      SCOPED_TRACE(std::string(c.legend) + " / " + program);
      ASSERT_FALSE(c.module.empty());
      CScratchDir dir;
      dir.MakeDir("LOG");
      CResult r = RunProgram(program, {"check", "--workdir", dir.path(), c.module});
      EXPECT_EQ(r.code, 1) << r.output;
      EXPECT_TRUE(HasLine(r, "problem: ", c.problem)) << r.output;
      EXPECT_FALSE(HasLine(r, "ok: ", "a start of")) << r.output;
      EXPECT_EQ(dir.List(), std::vector<std::string>{"LOG"});
      EXPECT_EQ(files.List(), std::vector<std::string>{"notes.so"});
    }
  }
}

// A bare module name, as `zodivev run ORVALDIX.so` in a site folder: found
// where the host was started, in the working folder, or in the package's
// module folder (<prefix>/lib/zodivev beside <prefix>/bin/zodivev), and
// named by each place tried when none has it. The host runs from a prefix
// of its own, a copy of the built program.
TEST(ModuleSearch, ABareNameIsLookedForInTheSiteThenInThePackage) {
  CScratchDir root;
  root.MakeDir("prefix");
  root.MakeDir("prefix/bin");
  root.MakeDir("prefix/lib");
  root.MakeDir("prefix/lib/zodivev");
  root.MakeDir("site");
  root.MakeDir("site/LOG");
  root.MakeDir("elsewhere");
  const std::string host = root.File("prefix/bin/zodivev");
  const std::string packaged = root.File("prefix/lib/zodivev/ORVALDIX.so");
  const std::string site = root.File("site"), inSite = root.File("site/ORVALDIX.so");
  std::filesystem::copy_file(HostPath(), host);
  struct CCase {
    const char* legend;
    bool inSite, inPackage;
    std::string cwd;  // where the host is started
    std::vector<std::string> workdir;
    std::string loads;  // the module file taken; empty: none found
  };
  const CCase cases[] = {
      {"in the site folder, started there", true, false, site, {}, inSite},
      {"in the package only, started in the site", false, true, site, {}, packaged},
      {"in both: the site's copy wins", true, true, site, {}, inSite},
      {"in the working folder, started elsewhere",
       true,
       true,
       root.File("elsewhere"),
       {"--workdir", site},
       inSite},
      {"started in /, in the package only", false, true, "/", {"--workdir", site}, packaged},
      {"in neither", false, false, site, {}, ""},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.legend);
    std::filesystem::remove(inSite);
    std::filesystem::remove(packaged);
    if (c.inSite) std::filesystem::copy_file(ModulePath(), inSite);
    if (c.inPackage) std::filesystem::copy_file(ModulePath(), packaged);
    std::vector<std::string> args{"check"};
    args.insert(args.end(), c.workdir.begin(), c.workdir.end());
    args.push_back("ORVALDIX.so");
    CResult r = RunProgram(host, args, c.cwd);
    if (!c.loads.empty()) {
      EXPECT_TRUE(HasLine(r, "ok: ", "module " + c.loads + " loads")) << r.output;
      EXPECT_EQ(r.output.find("//"), std::string::npos) << r.output;
      continue;
    }
    // Each place by its name and its path, and what to do.
    const std::string places =
        "cannot find module ORVALDIX.so: not in the folder it was started in (" + inSite +
        "), nor in the package's module folder (" + packaged + "); give the module's path";
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(HasLine(r, "problem: ", places)) << r.output;
    std::vector<std::string> run{"run"};
    run.insert(run.end(), c.workdir.begin(), c.workdir.end());
    run.push_back("ORVALDIX.so");
    CResult started = RunProgram(host, run, c.cwd);
    EXPECT_EQ(started.code, 2) << started.output;
    EXPECT_NE(started.output.find("run: " + places), std::string::npos) << started.output;
  }
}

// zodivev check: the module started in the host's checking mode, in a
// working directory in which a start works.
class HostCheckTest : public CheckTest {
 protected:
  std::vector<std::string> HostArgs() const {
    return {"check",     "--workdir", dir_.path(), "--port-map", "PANEL=" + pty_.slavePath(),
            ModulePath()};
  }
};

TEST_F(HostCheckTest, WorkingFolderPassesWithWhatTheModuleAsksFor) {
  // Taken before the run, to be compared after it: the host starts the module for its check, and
  // an ordinary start would write missing keys into this file.
  const std::string settings = dir_.Read("ORVALDIX.INI");
  CResult r = RunHost(HostArgs());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "exports the plug-in interface")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "ORVALDIX opens port PANEL in mode 96,N,8,1")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "port PANEL is " + pty_.slavePath() + " (--port-map)"))
      << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", pty_.slavePath() + " opens")) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "pipe socket " + dir_.File("ORVALDIX.pipe"))) << r.output;
  EXPECT_TRUE(HasLine(r, "ok: ", "a start of ORVALDIX in " + dir_.path())) << r.output;
  for (const std::string& line : r.lines) {
    EXPECT_TRUE(line.rfind("ok: ", 0) == 0 || line.rfind("note: ", 0) == 0)
        << "not a finding: " << line;
  }
  // Started, but nothing held or written: the settings as they were, the
  // port free again, no socket, the command files never run.
  EXPECT_EQ(dir_.Read("ORVALDIX.INI"), settings);
  EXPECT_FALSE(dir_.Exists("ORVALDIX.pipe"));
  EXPECT_FALSE(dir_.Exists("calls.txt"));
  // Takes the port the way a new host would. If any process left over from the check still held
  // the lock, this flock would fail, as it does not wait.
  int fd = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

// What the host can see go wrong at a start, each in an otherwise working
// folder: the line expected, and whether it stops a start.
struct CHostCase {
  const char* legend;
  std::function<void(const CScratchDir&, std::vector<std::string>*)> change;
  const char* prefix;
  const char* text;
  int code;
};

const CHostCase kHostCases[] = {
    {"port name without a mapping",
     [](const CScratchDir&, std::vector<std::string>* a) {
       a->erase(a->begin() + 3, a->begin() + 5);
     },
     "problem: ", "PANEL is not mapped to a device", 1},
    {"mapped device does not exist",
     [](const CScratchDir&, std::vector<std::string>* a) {
       (*a)[4] = "PANEL=/dev/zodivev-no-such-tty";
     },
     "problem: ", "cannot open /dev/zodivev-no-such-tty", 1},
    {"mode the port class refuses",
     [](const CScratchDir& d, auto*) { SetIni(d, "Mode=96,X,8,1\n"); }, "problem: ", "parity 'X'",
     1},
    {"settings file cannot be used (a directory in its place)",
     [](const CScratchDir& d, auto*) {
       unlink(d.File("ORVALDIX.INI").c_str());
       d.MakeDir("ORVALDIX.INI");
     },
     "problem: ", "cannot use settings file", 1},
    {"the module's own line about a clamped setting",
     [](const CScratchDir& d, auto*) { SetIni(d, "Len1=500\n"); },
     "note: ", "ORVALDIX shows at start: Setting Len1=500 is outside the telegram; using 127.", 0},
    {"run directory that does not exist",
     [](const CScratchDir& d, std::vector<std::string>* a) {
       a->insert(a->begin() + 1, {"--run-dir", d.File("no-such-dir")});
     },
     "problem: ", "is not a directory: the host does not start", 1},
    {"Windows directory that does not exist",
     [](const CScratchDir& d, std::vector<std::string>* a) {
       a->insert(a->begin() + 1, {"--windows-dir", d.File("no-such-dir")});
     },
     "problem: ", "is not a directory: zodivev run does not start", 1},
    {"no LOG folder: a start makes it",
     [](const CScratchDir& d, auto*) { rmdir(d.File("LOG").c_str()); },
     "note: ", "no LOG folder in", 0},
};

TEST_F(HostCheckTest, WhatTheHostSeesIsNamed) {
  for (const CHostCase& c : kHostCases) {
    SCOPED_TRACE(c.legend);
    CScratchDir dir;
    dir.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n");
    dir.MakeDir("LOG");
    std::vector<std::string> args{
        "check", "--workdir", dir.path(), "--port-map", "PANEL=" + pty_.slavePath(), ModulePath()};
    c.change(dir, &args);
    CResult r = RunHost(args);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_TRUE(HasLine(r, c.prefix, c.text)) << r.output;
  }
}

TEST_F(HostCheckTest, PortHeldByAnotherProgramIsInUse) {
  int fd = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  // The lock on `fd` must still be held while the host runs; the close comes after it for that
  // reason.
  CResult r = RunHost(HostArgs());
  close(fd);
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(HasLine(r, "problem: ", "in use")) << r.output;
}

// ---- Settings files are read, never written -----------------------------------

struct CFileState {
  bool exists = false;
  std::string bytes;
  timespec mtime{};
};

CFileState StateOf(const std::string& path) {
  CFileState f;
  struct stat st {};
  // Any failure of stat counts as "not there" and leaves the bytes empty and the time at zero.
  if (stat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.mtime = st.st_mtim;
  // Binary, so that each byte is compared as it stands, CR included.
  std::ifstream in(path, std::ios::binary);
  f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return f;
}

// Each command that reads a module's settings without starting it, on a
// settings file that lacks most keys (which a start writes back) and on
// none at all (which a start creates): the file stays as it was, bytes and
// time, or stays away.
TEST(SettingsFiles, ChecksAndDecodeWriteNothing) {
  struct CCommand {
    const char* legend;
    std::string program;
    const char* file;  // the settings file the command reads
    std::function<std::vector<std::string>(const CScratchDir&, const std::string&)> args;
  };
  const std::string telegram = AlarmTelegramHex("x");
  const CCommand commands[] = {
      {"orvaldix check", ToolPath(), "ORVALDIX.INI",
       [](const CScratchDir& d, const std::string& pty) {
         return std::vector<std::string>{"check",      "--workdir",    d.path(),
                                         "--port-map", "PANEL=" + pty, ModulePath()};
       }},
      {"zodivev check", HostPath(), "ORVALDIX.INI",
       [](const CScratchDir& d, const std::string& pty) {
         return std::vector<std::string>{"check",      "--workdir",    d.path(),
                                         "--port-map", "PANEL=" + pty, ModulePath()};
       }},
      {"orvaldix decode", ToolPath(), "ORVALDIX.INI",
       [&](const CScratchDir& d, const std::string&) {
         return std::vector<std::string>{"decode", "--workdir", d.path(), telegram};
       }},
      {"orvaldix decode --module-name", ToolPath(), "ABC.INI",
       [&](const CScratchDir& d, const std::string&) {
         return std::vector<std::string>{"decode",        "--workdir", d.path(),
                                         "--module-name", "ABC",       telegram};
       }},
  };
  CPtyPair pty;
  for (const CCommand& c : commands) {
    for (bool present : {true, false}) {
      SCOPED_TRACE(std::string(c.legend) + (present ? ", file lacks keys" : ", no file"));
      CScratchDir dir;
      dir.MakeDir("LOG");
      if (present) {
        dir.Write(c.file, "; a hand-made file\r\n[Config]\r\nPort = PANEL \r\n");
        // Back in time, so that a rewrite within the same second shows.
        timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.File(c.file).c_str(), old, 0), 0);
      }
      CFileState before = StateOf(dir.File(c.file));
      CResult r = RunProgram(c.program, c.args(dir, pty.slavePath()));
      EXPECT_NE(r.code, -1) << r.output;
      EXPECT_NE(r.code, 2) << r.output;
      CFileState after = StateOf(dir.File(c.file));
      EXPECT_EQ(after.exists, before.exists) << r.output;
      EXPECT_EQ(after.bytes, before.bytes);
      EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
      EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
      std::vector<std::string> expected{"LOG"};
      if (present) expected.push_back(c.file);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(dir.List(), expected) << r.output;
    }
  }
}

TEST(SettingsFiles, ACheckInAFreshFolderLeavesItEmptyAndSaysWhatAStartWouldWrite) {
  struct CRun {
    const char* legend;
    std::string program;
    bool asNobody;
  };
  const CRun runs[] = {
      {"orvaldix check as root", ToolPath(), false},
      {"zodivev check as root", HostPath(), false},
      {"orvaldix check as an unprivileged user", ToolPath(), true},
      {"zodivev check as an unprivileged user", HostPath(), true},
  };
  CPtyPair pty;
  chmod(pty.slavePath().c_str(), 0666);
  for (const CRun& c : runs) {
    SCOPED_TRACE(c.legend);
    CScratchDir dir;
    // Open to all: what the user could make, it would.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::vector<std::string> args = {
        "check",
        "--workdir",
        dir.path(),
        "--port-map",
        "PANEL=" + pty.slavePath(),
        c.asNobody ? testsupport::NobodyReachable(ModulePath()) : ModulePath()};
    CResult r;
    if (c.asNobody) {
      std::vector<std::string> argv = testsupport::AsNobody();
      argv.push_back(testsupport::NobodyReachable(c.program));
      argv.insert(argv.end(), args.begin(), args.end());
      CChild child(argv, "", testsupport::NobodyEnvironment());
      int status = child.Wait(60000);
      child.WaitForLine("\x01 never printed", 60000);
      r.output = child.Output();
      r.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      r = RunProgram(c.program, args);
    }
    EXPECT_NE(r.code, -1) << r.output;
    EXPECT_NE(r.code, 2) << r.output;
    EXPECT_TRUE(dir.List().empty()) << "the check made something:\n" << r.output;
    if (c.program == ToolPath()) {
      EXPECT_NE(r.output.find("a start would write to " + dir.File("ORVALDIX.INI") +
                              ": [Config] DefaultAlarmKey=8000"),
                std::string::npos)
          << r.output;
    }
  }
}

// ---- decode --------------------------------------------------------------------

TEST(Decode, ModuleNamePicksTheSettingsFile) {
  CScratchDir dir;
  dir.Write("ABC.INI", "[Config]\nDefaultAlarmKey=1234\n");
  const std::string telegram = AlarmTelegramHex("x");
  CResult named = RunTool({"decode", "--workdir", dir.path(), "--module-name", "ABC", telegram});
  EXPECT_EQ(named.code, 0) << named.output;
  EXPECT_NE(named.output.find("Key: 1234\n"), std::string::npos) << named.output;
  CResult json =
      RunTool({"decode", "--workdir", dir.path(), "--json", "--module-name", "ABC", telegram});
  EXPECT_NE(json.output.find("\"Key\":1234,"), std::string::npos) << json.output;
  // Without the name: ORVALDIX.INI, which is not there, so the default key.
  CResult plain = RunTool({"decode", "--workdir", dir.path(), telegram});
  EXPECT_EQ(plain.code, 0) << plain.output;
  EXPECT_NE(plain.output.find("Key: 8000\n"), std::string::npos) << plain.output;
}

TEST(Decode, BadUsageIsExitCodeTwo) {
  CScratchDir dir;
  const std::string telegram = AlarmTelegramHex("x");
  const std::vector<std::string> cases[] = {
      {"decode", "--workdir", dir.path()},
      {"decode", "--workdir", dir.path(), "--module-name", "a/b", telegram},
      {"decode", "--workdir", dir.path(), "--module-name"},
      {"decode", "--workdir", dir.path(), "zz"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(RunTool(args).code, 2);
  }
  // The host's old form, module file first: told what changed.
  CResult old = RunTool({"decode", "--workdir", dir.path(), ModulePath(), telegram});
  EXPECT_EQ(old.code, 2) << old.output;
  EXPECT_NE(old.output.find("takes no module file"), std::string::npos) << old.output;
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

TEST(Decode, TheHostPointsToTheTool) {
  CScratchDir dir;
  CResult r = RunHost({"decode", "--workdir", dir.path(), ModulePath(), AlarmTelegramHex("x")});
  EXPECT_EQ(r.code, 2) << r.output;
  EXPECT_NE(r.output.find("orvaldix decode"), std::string::npos) << r.output;
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// ---- ports ---------------------------------------------------------------------

TEST(Ports, ListsTheMachineOrSaysThereIsNone) {
  CResult r = RunHost({"ports"});
  ASSERT_EQ(r.code, 0) << r.output;
  ASSERT_FALSE(r.lines.empty());
  // Machines differ, so either answer is accepted: the message that there are no devices, or at
  // least one line that begins with a device path. Exit code 0 is required in both cases.
  bool sensible = r.output.find("no serial devices found") != std::string::npos;
  for (const std::string& line : r.lines) sensible = sensible || line.rfind("/dev/", 0) == 0;
  EXPECT_TRUE(sensible) << r.output;
}

// A pseudo-terminal whose slave nobody has open (CPtyPair holds its own).
class CBarePty {
 public:
  // Opens the master side only and takes the slave's name without opening it. If any step fails,
  // slave_ stays empty, which a test can check before it uses the path. ptsname returns a buffer
  // that a later call may overwrite, so the name is copied into a string.
  CBarePty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) slave_ = ptsname(master_);
  }
  ~CBarePty() {
    // The terminal exists only while the master is open, so the object has to outlive every run
    // that uses its path.
    if (master_ >= 0) close(master_);
  }
  const std::string& slavePath() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

TEST(Ports, TellsFreeFromHeldAndSuggestsAMapping) {
  CBarePty pty;
  ASSERT_FALSE(pty.slavePath().empty());
  CResult free = RunHost({"ports", pty.slavePath()});
  ASSERT_EQ(free.code, 0) << free.output;
  // The two spaces are part of the prefix and end the path: the line of /dev/pts/12 cannot be
  // taken for that of /dev/pts/1.
  EXPECT_TRUE(HasLine(free, pty.slavePath() + "  free", "")) << free.output;
  EXPECT_TRUE(HasLine(free, "suggested: --port-map COM2=", "")) << free.output;

  // Held open and locked by this process, as the host holds its port.
  int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  CResult held = RunHost({"ports", pty.slavePath()});
  // Closed only after the second run, which has to meet the port while it is open and locked.
  close(fd);
  ASSERT_EQ(held.code, 0) << held.output;
  EXPECT_TRUE(HasLine(held, pty.slavePath() + "  in use by pid " + std::to_string(getpid()), ""))
      << held.output;
}

TEST(Ports, SeesTheRunningHostOnItsPort) {
  if (!testsupport::Emulator().empty())
    GTEST_SKIP() << "under an emulator the port's holder is the emulator's process";
  CScratchDir dir;
  CBarePty pty;
  dir.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n[WatchDog]\nWatchDogActive=0\n");
  dir.MakeDir("LOG");
  CChild host({HostPath(), "run", "--workdir", dir.path(), "--port-map", "PANEL=" + pty.slavePath(),
               ModulePath()});
  ASSERT_GE(host.WaitForLine("Waiting for incoming data", 60000), 0) << host.Output();
  CResult r = RunHost({"ports", pty.slavePath()});
  EXPECT_TRUE(HasLine(
      r, pty.slavePath() + "  in use by pid " + std::to_string(host.pid()) + " (zodivev)", ""))
      << r.output;
  host.Stop(SIGTERM, 60000);
}

// The pseudo-terminal that panel-sim --pty made is named as such, the far
// end of a line rather than a port in use, and is the one suggested; a host
// that opens it is still seen as its holder.
TEST(Ports, NamesThePseudoTerminalThatPanelSimHolds) {
  if (!testsupport::Emulator().empty())
    GTEST_SKIP() << "under an emulator the pair's maker is the emulator's process";
  CScratchDir dir;
  const std::string link = dir.File("panel");
  CChild sim({testsupport::PanelSimPath(), "--pty", link, "--enq-every", "0"});
  ASSERT_GE(sim.WaitForLine("linked at", 60000), 0) << sim.Output();
  CResult r = RunHost({"ports", link});
  const std::string maker =
      "whose other end pid " + std::to_string(sim.pid()) + " (panel-sim) holds";
  EXPECT_TRUE(HasLine(r, link + "  a pseudo-terminal (/dev/pts/", maker)) << r.output;
  EXPECT_TRUE(HasLine(r, link, "  free")) << r.output;
  EXPECT_FALSE(HasLine(r, link, "in use")) << r.output;
  EXPECT_TRUE(HasLine(r, "suggested: --port-map COM2=" + link, "")) << r.output;

  dir.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n[WatchDog]\nWatchDogActive=0\n");
  dir.MakeDir("LOG");
  CChild host(
      {HostPath(), "run", "--workdir", dir.path(), "--port-map", "PANEL=" + link, ModulePath()});
  EXPECT_GE(host.WaitForLine("Waiting for incoming data", 60000), 0) << host.Output();
  CResult held = RunHost({"ports", link});
  EXPECT_TRUE(HasLine(held, link, "in use by pid " + std::to_string(host.pid()) + " (zodivev)"))
      << held.output;
  EXPECT_TRUE(HasLine(held, link, maker)) << held.output;
  host.Stop(SIGTERM, 60000);
  sim.Stop(SIGTERM, 60000);
}

// The rights that decide are the host's user's (--user; the service's user
// by default), not those of whoever asks (root here): a device that user
// cannot open is never suggested, and its line says what would let it.
TEST(Ports, SuggestsOnlyWhatTheHostsUserMayOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a device an owner needs root";
  struct CRow {
    const char* legend;
    const char* group;
    mode_t mode;
    const char* said;  // on the device's line; "" when it may be opened
  } rows[] = {
      {"root's alone", "root", 0600,
       "user nobody cannot open it; only its owner root may use it: a udev rule can give it a "
       "group, e.g. GROUP=\"dialout\", MODE=\"0660\""},
      {"a group that nobody is not in", "dialout", 0660,
       "user nobody cannot open it; group dialout may use it, user nobody is not in it: "
       "usermod -aG dialout nobody"},
      {"open to all", "root", 0666, ""},
  };
  for (const CRow& row : rows) {
    SCOPED_TRACE(row.legend);
    const struct group* group = getgrnam(row.group);
    if (group == nullptr) {
      ADD_FAILURE() << "no group " << row.group << " on this machine";
      continue;
    }
    CBarePty pty;
    ASSERT_FALSE(pty.slavePath().empty());
    ASSERT_EQ(chown(pty.slavePath().c_str(), 0, group->gr_gid), 0);
    ASSERT_EQ(chmod(pty.slavePath().c_str(), row.mode), 0);
    CResult r = RunHost({"ports", "--user", "nobody", pty.slavePath()});
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string suggested = "suggested: --port-map COM2=" + pty.slavePath();
    if (*row.said != '\0') {
      EXPECT_TRUE(HasLine(r, pty.slavePath() + "  free", row.said)) << r.output;
      EXPECT_FALSE(HasLine(r, suggested, "")) << r.output;
    } else {
      EXPECT_FALSE(HasLine(r, pty.slavePath(), "cannot open")) << r.output;
      EXPECT_TRUE(HasLine(r, suggested, "")) << r.output;
    }
  }
}

// Another user's rights are asked for by name; a name that is no user is a
// bad usage.
TEST(Ports, AnUnknownUserIsBadUsage) {
  CResult r = RunHost({"ports", "--user", "zodivev-no-such-user"});
  EXPECT_EQ(r.code, 2) << r.output;
  EXPECT_NE(r.output.find("--user zodivev-no-such-user: no such user"), std::string::npos)
      << r.output;
}

// A device that is not there is an answer and not a failure, so the exit code stays 0.
TEST(Ports, MissingDeviceIsSaidSo) {
  CResult r = RunHost({"ports", "/dev/zodivev-no-such-tty"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(HasLine(r, "/dev/zodivev-no-such-tty  missing", "")) << r.output;
}

// ---- The unit ---------------------------------------------------------------------

TEST(Unit, PassesSystemdAnalyzeVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  CScratchDir dir;
  std::ifstream in(std::string(ORVALDIX_SOURCE_DIR) + "/packaging/zodivev@.service");
  std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(unit.empty());
  // The built host in the installed one's place: verify looks for it.
  size_t at = unit.find("/usr/bin/zodivev");
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, std::string("/usr/bin/zodivev").size(), HostPath());
  dir.Write("zodivev@test.service", unit);
  CChild verify({"/bin/sh", "-c", "systemd-analyze verify --man=no ./zodivev@test.service"},
                dir.path());
  int status = verify.Wait(60000);
  verify.WaitForLine("\x01 never printed", 60000);
  std::string out = verify.Output();
  if (out.find("Failed to initialize") != std::string::npos ||
      out.find("Failed to connect") != std::string::npos)
    GTEST_SKIP() << "systemd-analyze is not usable here: " << out;
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out, "");
}

// ---- Under systemd: sd_notify ---------------------------------------------------

TEST(Notify, ReadyWatchdogPingsAndStopping) {
  CScratchDir dir;
  CPtyPair pty;
  dir.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n[WatchDog]\nWatchDogActive=0\n");
  dir.MakeDir("LOG");
  CNotifySocket notify(dir.File("notify.sock"));
  ASSERT_TRUE(notify.bound());
  CChild host({HostPath(), "run", "--workdir", dir.path(), "--port-map", "PANEL=" + pty.slavePath(),
               ModulePath()},
              "", {{"NOTIFY_SOCKET", dir.File("notify.sock")}, {"WATCHDOG_USEC", "200000"}});
  EXPECT_TRUE(notify.WaitFor("READY=1", 60000)) << host.Output();
  // Pings at half the interval: a few within a generous deadline.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 60000)) << i;
  int status = host.Stop(SIGTERM, 60000);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 60000));
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.Output();
}

TEST(Notify, NoWatchdogPingsUnlessAsked) {
  CScratchDir dir;
  CPtyPair pty;
  dir.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n[WatchDog]\nWatchDogActive=0\n");
  dir.MakeDir("LOG");
  CNotifySocket notify(dir.File("notify.sock"));
  ASSERT_TRUE(notify.bound());
  CChild host({HostPath(), "run", "--workdir", dir.path(), "--port-map", "PANEL=" + pty.slavePath(),
               ModulePath()},
              "", {{"NOTIFY_SOCKET", dir.File("notify.sock")}});
  ASSERT_TRUE(notify.WaitFor("READY=1", 60000)) << host.Output();
  EXPECT_FALSE(notify.WaitFor("WATCHDOG=1", 300));
  host.Stop(SIGTERM, 60000);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 60000));
}

// ---- Panel charset --------------------------------------------------------------

// The plug-in's "Cannot open %s." carries the Port text as it stands in the
// file: a panel-side text in 8 bits, here CP850's 0x84 (a-umlaut).
struct CCharsetCase {
  const char* legend;
  // Put in before the last argument, the module file or the telegram, so options and their values
  // keep their order.
  std::vector<std::string> options;
  std::string expected;  // in the module's status line
};

TEST(PanelCharset, ModuleLinesAreShownInUtf8) {
  const CCharsetCase cases[] = {
      {"no charset: the byte as it came", {}, "Cannot open K\x84M."},
      {"CP850", {"--panel-charset", "CP850"}, "Cannot open K\xC3\xA4M."},
      {"ISO-8859-1 reads 0x84 as a C1 control: escaped",
       {"--panel-charset", "ISO-8859-1"},
       "Cannot open K\\x84M."},
      {"ASCII cannot convert it: shown escaped",
       {"--panel-charset", "ASCII"},
       "Cannot open K\\x84M."},
      {"JSON with CP850: UTF-8 in the string",
       {"--panel-charset", "CP850", "--status-format", "json"},
       "\"text\":\"Cannot open K\xC3\xA4M.\""},
  };
  for (const CCharsetCase& c : cases) {
    SCOPED_TRACE(c.legend);
    CScratchDir dir;
    dir.Write("ORVALDIX.INI", "[Config]\nPort=K\x84M\n[WatchDog]\nWatchDogActive=0\n");
    dir.MakeDir("LOG");
    std::vector<std::string> argv{HostPath(), "run", "--workdir", dir.path()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(ModulePath());
    CChild host(argv);
    EXPECT_GE(host.WaitForLine("Cannot open K", 60000), 0) << host.Output();
    host.Stop(SIGTERM, 60000);
    EXPECT_NE(host.Output().find(c.expected), std::string::npos) << host.Output();
  }
}

// --status-format json: each line an object whose time is ISO 8601 with
// the zone's offset, and whose level is the priority the journal gives it.
TEST(StatusFormat, JsonLinesCarryTheOffsetAndTheJournalsLevel) {
  CScratchDir dir;
  dir.Write("ORVALDIX.INI", "[Config]\nPort=NOWHERE\n[WatchDog]\nWatchDogActive=0\n");
  dir.MakeDir("LOG");
  // legend, time zone, the offset every stamp carries
  const struct {
    const char* legend;
    const char* tz;
    const char* offset;
  } zones[] = {{"two hours east", "ORV-2", "+02:00"},
               {"three and a half west", "ORV+3:30", "-03:30"},
               {"UTC", "UTC0", "+00:00"}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.legend);
    // It ends by itself with exit code 2: the port name maps to nothing.
    CResult host = RunProgram(
        HostPath(), {"run", "--workdir", dir.path(), "--status-format", "json", ModulePath()}, "",
        {{"TZ", z.tz}});
    EXPECT_EQ(host.code, 2) << host.output;
    // a part of the text, priority, level. (The pipe's "Ready." may not come
    // before so quick an end; the start's line of event types always does.)
    const struct {
      const char* text;
      int priority;
      const char* level;
    } lines[] = {{"\"text\":\"event types passed on: ", 6, "info"},
                 {"\"text\":\"Cannot open NOWHERE.\"", 3, "err"},
                 {"\"text\":\"warning: cannot start ORVALDIX.BAT", 4, "warning"}};
    const std::regex form(
        "^\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([-+][0-9]{2}:[0-9]{2}"
        ")"
        "\",\"priority\":([0-9]),\"level\":\"([a-z]+)\",\"module\":\"[A-Za-z]+\",\"text\":.*\\}$");
    for (const auto& want : lines) {
      SCOPED_TRACE(want.text);
      bool found = false;
      for (const std::string& line : host.lines) {
        std::smatch m;
        if (line.find(want.text) == std::string::npos) continue;
        found = true;
        if (!std::regex_match(line, m, form)) {
          ADD_FAILURE() << "not a status object: " << line;
          continue;
        }
        EXPECT_EQ(m[1].str(), z.offset) << line;
        EXPECT_EQ(m[2].str(), std::to_string(want.priority)) << line;
        EXPECT_EQ(m[3].str(), want.level) << line;
      }
      EXPECT_TRUE(found) << host.output;
    }
  }
}

TEST(PanelCharset, DecodeShowsTheTextsInUtf8) {
  const CCharsetCase cases[] = {
      {"CP850", {"--panel-charset", "CP850"}, "Field1: K\xC3\xA4lte\n"},
      {"ASCII cannot convert it: shown escaped",
       {"--panel-charset", "ASCII"},
       "Field1: K\\x84lte\n"},
      {"JSON with CP850", {"--json", "--panel-charset", "CP850"}, "\"Field1\":\"K\xC3\xA4lte\""},
  };
  CScratchDir dir;
  for (const CCharsetCase& c : cases) {
    SCOPED_TRACE(c.legend);
    std::vector<std::string> args{"decode", "--workdir", dir.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(AlarmTelegramHex("K\x84lte"));
    CResult r = RunTool(args);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
  }
  CResult bad = RunTool({"decode", "--workdir", dir.path(), "--panel-charset", "NO-SUCH-CHARSET",
                         AlarmTelegramHex("x")});
  EXPECT_EQ(bad.code, 2) << bad.output;
}

TEST(PanelCharset, UnknownOrUnfitCharsetIsExitCodeTwo) {
  CScratchDir dir;
  for (const char* name : {"NO-SUCH-CHARSET", "UTF-16"}) {
    SCOPED_TRACE(name);
    CResult r = RunHost({"run", "--workdir", dir.path(), "--panel-charset", name, ModulePath()});
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find(std::string("--panel-charset ") + name), std::string::npos) << r.output;
  }
}

}  // namespace
