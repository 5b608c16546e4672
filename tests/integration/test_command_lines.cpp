// SPDX-License-Identifier: Apache-2.0
// The command lines of zodivev, orvaldix and panel-sim, run as a user would
// type them: GNU conventions (--opt=value, --opt value, unique
// abbreviations, -- ends the options), COMMAND --help for one command, and
// bad usage told in one line that names the fault and where help is, with
// exit code 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "orvaldix_version.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CScratchDir;

// What one finished program left behind. lines serves the checks that count lines or compare one
// exactly, output serves the searches and is printed when a check fails. An exitCode of -1 means
// that the program did not exit by itself; no real exit code is negative, so -1 never passes for
// an expected one.
struct CRun {
  int exitCode = -1;
  std::vector<std::string> lines;
  std::string output;
};

// Waits for the program to end before its output is read, so the checks see the whole of it. Each
// call starts a new process, and nothing carries over between cases except what is in a folder
// they share.
CRun RunProgram(std::vector<std::string> argv) {
  CChild child(argv);
  int status = child.Wait(60000);
  CRun r;
  // The wait status holds an exit code only when WIFEXITED says so. After a death by signal
  // WEXITSTATUS would give a meaningless number, perhaps even 0.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.lines = child.Lines();
  r.output = child.Output();
  return r;
}

// Takes args by value because the program is put in front of them: With(host, {"run"}) gives
// {host, "run"}, and With(host, {}) gives the program alone, which is the case of no command.
std::vector<std::string> With(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return args;
}

TEST(CommandLines, BadUsageIsOneLineNamingTheFaultAndWhereHelpIs) {
  CScratchDir dir;
  const std::string host = testsupport::HostPath(), tool = testsupport::ToolPath(),
                    sim = testsupport::PanelSimPath();
  struct {
    const char* legend;
    std::vector<std::string> argv;
    // Compared character by character, so blanks and case count. In the second-map case the
    // argument " COM2=/dev/a" is quoted with its own leading blank, which makes two blanks after
    // --port-map, while the name after the colon is plain COM2 and matches the earlier com2.
    const char* line;  // the whole of what is printed
  } cases[] = {
      {"an unknown option of run", With(host, {"run", "--fast", "ORVALDIX.so"}),
       "zodivev: run: unknown option --fast; see 'zodivev run --help'"},
      {"an option without its value", With(host, {"run", "ORVALDIX.so", "--workdir"}),
       "zodivev: run: option --workdir needs a value; see 'zodivev run --help'"},
      {"an abbreviation that fits two options",
       With(host, {"check", "--status=json", "ORVALDIX.so"}),
       "zodivev: check: option --status is ambiguous (--status-format, --status-queue, "
       "--status-socket); see 'zodivev check --help'"},
      {"a value for an option that takes none", With(host, {"ports", "--all=yes"}),
       "zodivev: ports: option --all takes no value; see 'zodivev ports --help'"},
      {"a bad value, given with =", With(host, {"run", "--status-format=xml", "ORVALDIX.so"}),
       "zodivev: run: --status-format takes text or json (got 'xml'); see 'zodivev run --help'"},
      {"no module", With(host, {"run"}),
       "zodivev: run: name at least one module, e.g. zodivev run ORVALDIX.so; see 'zodivev run "
       "--help'"},
      {"two modules for configure", With(host, {"configure", "A.so", "B.so"}),
       "zodivev: configure: one module at a time (got A.so and B.so); see 'zodivev configure "
       "--help'"},
      {"status, a watch of no time", With(host, {"status", "--watch=0"}),
       "zodivev: status: --watch takes a number of seconds from 1 to 86400 (got '0'); see "
       "'zodivev status --help'"},
      {"status, two forms at once", With(host, {"status", "--json", "--prometheus"}),
       "zodivev: status: give --json or --prometheus, not both; see 'zodivev status --help'"},
      {"an unknown command", With(host, {"start"}),
       "zodivev: unknown command 'start'; see 'zodivev --help'"},
      {"no command", With(host, {}), "zodivev: name a command; see 'zodivev --help'"},
      {"an unknown short option", With(host, {"run", "-x"}),
       "zodivev: run: unknown option -x; see 'zodivev run --help'"},
      {"the tool's decode", With(tool, {"decode", "--jsn", "02"}),
       "orvaldix: decode: unknown option --jsn; see 'orvaldix decode --help'"},
      {"the tool's check, which takes run's options",
       With(tool, {"check", "--port-map", "COM2", "ORVALDIX.so"}),
       "orvaldix: check: --port-map takes NAME=DEVICE, e.g. COM2=/dev/serial/by-id/usb-... "
       "(got 'COM2'); see 'orvaldix check --help'"},
      {"a second map for one name: both named",
       With(host, {"run", "--port-map", "COM2=/dev/a", "--port-map=COM2=/dev/b", "ORVALDIX.so"}),
       "zodivev: run: --port-map COM2=/dev/b: COM2 is mapped already by --port-map COM2=/dev/a; "
       "give each port name one device; see 'zodivev run --help'"},
      {"a second map for one name in another case",
       With(tool,
            {"check", "--port-map", "com2=/dev/a", "--port-map", " COM2=/dev/a", "ORVALDIX.so"}),
       "orvaldix: check: --port-map  COM2=/dev/a: COM2 is mapped already by --port-map "
       "com2=/dev/a; give each port name one device; see 'orvaldix check --help'"},
      {"panel-sim", With(sim, {"--pty", dir.File("l"), "--fast"}),
       "panel-sim: unknown option --fast; see 'panel-sim --help'"},
      {"panel-sim with an operand", With(sim, {"--pty", dir.File("l"), "extra"}),
       "panel-sim: takes no operands (got 'extra'); see 'panel-sim --help'"},
  };
  for (const auto& c : cases) {
    // All cases fail at the same source lines; the legend tells which one it was.
    SCOPED_TRACE(c.legend);
    CRun r = RunProgram(c.argv);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    // ASSERT rather than EXPECT, since lines[0] does not exist when nothing was printed. A failure
    // here ends the test, and the cases after it are not run.
    ASSERT_EQ(r.lines.size(), 1u) << r.output;
    EXPECT_EQ(r.lines[0], c.line);
  }
}

TEST(CommandLines, ValuesAttachedOrApartAndTheEndOfOptions) {
  CScratchDir dir;
  dir.Write("ORVALDIX.INI", "[Config]\nProtocolTyp=1\n");
  const std::string tool = testsupport::ToolPath();
  // One element of argv, blanks included, so the program gets the telegram as a single operand.
  const std::string telegram = "02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B";
  // --workdir DIR, --workdir=DIR and an abbreviation say the same; options
  // may follow the operands.
  CRun apart = RunProgram({tool, "decode", "--workdir", dir.path(), "--json", telegram});
  // This run is the yardstick for the three below; without a good result here their comparison
  // would prove nothing.
  ASSERT_EQ(apart.exitCode, 0) << apart.output;
  EXPECT_NE(apart.output.find("{\"accepted\""), std::string::npos) << apart.output;
  // The element type is spelled out because the compiler cannot deduce it from nested braces.
  // --work and --js are accepted as each fits one option only, unlike --status in the test above.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{tool, "decode", "--workdir=" + dir.path(), "--json", telegram},
        std::vector<std::string>{tool, "decode", "--work=" + dir.path(), "--js", telegram},
        std::vector<std::string>{tool, "decode", telegram, "--json", "--workdir", dir.path()}}) {
    CRun r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Equal to the last byte, so each spelling must select the same folder and the same JSON form.
    EXPECT_EQ(r.output, apart.output);
  }
  // After --, a word with dashes is an operand: here a telegram that is
  // no hex text, not the option.
  CRun ended = RunProgram({tool, "decode", "--workdir", dir.path(), "--", "--json"});
  EXPECT_EQ(ended.exitCode, 2) << ended.output;
  // Positions count from 1: the fault is the first dash of "--json", which shows that the word was
  // read as a telegram.
  EXPECT_NE(ended.output.find("'-' at position 1 is not a hexadecimal digit"), std::string::npos)
      << ended.output;
  // ... and for the host, a module file whose name starts with a dash.
  CRun dashed = RunProgram({testsupport::HostPath(), "check", "--", "-odd.so"});
  // Exit code 1, not the 2 of bad usage: the command line was accepted, and the failure concerns
  // the file, which the output names.
  EXPECT_EQ(dashed.exitCode, 1) << dashed.output;
  EXPECT_NE(dashed.output.find("-odd.so"), std::string::npos) << dashed.output;
  EXPECT_EQ(dashed.output.find("unknown option"), std::string::npos) << dashed.output;
}

TEST(CommandLines, HelpPerCommandAndTheVersion) {
  const std::string host = testsupport::HostPath(), tool = testsupport::ToolPath();
  struct {
    std::vector<std::string> argv;
    // The two leading blanks are part of the match, so it finds the indented usage line and not a
    // mention of the command within a sentence.
    const char* shown;
    // A neighbouring command that must not appear, which proves that the help is for one command.
    // It is nullptr for the program's own --help, where other commands belong.
    const char* notShown;
  } cases[] = {
      {{host, "run", "--help"}, "  zodivev run [--workdir DIR]", "zodivev ports"},
      {{host, "ports", "-h"}, "  zodivev ports [--all] [--user NAME] [DEVICE...]", "zodivev run"},
      {{host, "configure", "--help"}, "  zodivev configure [--workdir DIR]", "zodivev check"},
      {{host, "--help"}, "  zodivev check [--workdir DIR]", nullptr},
      {{tool, "decode", "--help"}, "  orvaldix decode [--workdir DIR]", "orvaldix check"},
      {{tool, "check", "--help"}, "  orvaldix check [--workdir DIR]", "orvaldix decode"},
  };
  for (const auto& c : cases) {
    // The command, or "--help" for the program's own help; every row needs at least two words.
    SCOPED_TRACE(c.argv[1]);
    CRun r = RunProgram(c.argv);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(c.shown), std::string::npos) << r.output;
    // std::string::find must not be given a null pointer.
    if (c.notShown != nullptr) {
      EXPECT_EQ(r.output.find(c.notShown), std::string::npos) << r.output;
    }
  }
  for (const std::string& program : {host, tool, testsupport::PanelSimPath()}) {
    CRun r = RunProgram({program, "--version"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(r.lines.size(), 1u) << r.output;
    // "zodivev 1.0.0~git430.g1a2b3c4", the same for all and the package's.
    std::string name = program.substr(program.rfind('/') + 1);
    // The name is what follows the last slash: "/x/zodivev" gives "zodivev". Without a slash rfind
    // gives npos, npos + 1 wraps to 0, and the whole string is the name.
    EXPECT_EQ(r.lines[0], name + " " + ORVALDIX_VERSION) << r.lines[0];
  }
}

}  // namespace
