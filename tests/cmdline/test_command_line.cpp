// SPDX-License-Identifier: Apache-2.0
// The command-line conventions on their own: how words become options and
// operands, what each fault is called, and a program's usage and commands.
// tests/integration/test_command_lines.cpp holds the real programs to them.
// And the one trim of the package's words (trim.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "cmdline/program.h"
#include "cmdline/trim.h"

namespace {

using cmdline::COption;
using cmdline::CParsed;
using cmdline::Parsed;

// The options of a command of the kind the programs have.
const std::vector<COption> kOptions = {
    {"workdir", true},      {"windows-dir", true},    {"json", false}, {"status-format", true},
    {"status-queue", true}, {"realtime", true, true}, {"all", false},
};

struct CCase {
  const char* what;
  std::vector<std::string> args;
  Parsed result;
  // The options as "name=value", then "|", then the operands (Shown); or
  // the line on stderr for a fault.
  std::string expected;
};

std::string Shown(const CParsed& p) {
  std::string text;
  for (const auto& [name, value] : p.options) text += name + "=" + value + " ";
  text += "|";
  for (const std::string& o : p.operands) text += " " + o;
  return text;
}

// Parses the case's words as command "cmd" of "prog" with kOptions: what it
// found when it goes on, what it said on stderr when it refuses.
void Check(const CCase& c) {
  CParsed parsed;
  testing::internal::CaptureStderr();
  const Parsed result = cmdline::Parse("prog", "cmd", c.args, kOptions, &parsed);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.result) << c.what;
  if (result == Parsed::kBadUsage) {
    EXPECT_EQ(err, c.expected) << c.what;
  } else {
    EXPECT_EQ(Shown(parsed), c.expected) << c.what;
    EXPECT_EQ(err, "") << c.what;
  }
}

TEST(CommandLine, WordsBecomeOptionsAndOperands) {
  const CCase cases[] = {
      {"nothing", {}, Parsed::kGoOn, "|"},
      {"a value apart", {"--workdir", "/srv"}, Parsed::kGoOn, "workdir=/srv |"},
      {"a value attached", {"--workdir=/srv"}, Parsed::kGoOn, "workdir=/srv |"},
      {"an empty value attached", {"--workdir="}, Parsed::kGoOn, "workdir= |"},
      {"a value that looks like an option",
       {"--workdir", "--json"},
       Parsed::kGoOn,
       "workdir=--json |"},
      {"a unique abbreviation", {"--wo", "a", "--j"}, Parsed::kGoOn, "workdir=a json= |"},
      {"an exact name that begins another", {"--all"}, Parsed::kGoOn, "all= |"},
      {"options and operands in any order",
       {"A.so", "--json", "B.so", "--all"},
       Parsed::kGoOn,
       "json= all= | A.so B.so"},
      {"-- ends the options",
       {"--json", "--", "--all", "-x", "-"},
       Parsed::kGoOn,
       "json= | --all -x -"},
      {"- and an empty word are operands", {"-", ""}, Parsed::kGoOn, "| - "},
      {"an optional value left out", {"--realtime", "5"}, Parsed::kGoOn, "realtime= | 5"},
      {"an optional value given", {"--realtime=5"}, Parsed::kGoOn, "realtime=5 |"},
      {"an option twice, both kept in order",
       {"--workdir=a", "--workdir", "b"},
       Parsed::kGoOn,
       "workdir=a workdir=b |"},
      {"--help", {"A.so", "--help"}, Parsed::kHelp, "| A.so"},
      {"-h", {"-h"}, Parsed::kHelp, "|"},
      {"-hh", {"-hh"}, Parsed::kHelp, "|"},
      {"an abbreviation of --help", {"--he"}, Parsed::kHelp, "|"},
  };
  for (const CCase& c : cases) Check(c);
}

TEST(CommandLine, EachFaultIsOneLineThatSaysWhereHelpIs) {
  const CCase cases[] = {
      {"an unknown option",
       {"--fast"},
       Parsed::kBadUsage,
       "prog: cmd: unknown option --fast; see 'prog cmd --help'\n"},
      {"an unknown option with a value",
       {"--fast=1"},
       Parsed::kBadUsage,
       "prog: cmd: unknown option --fast; see 'prog cmd --help'\n"},
      {"an unknown short option",
       {"-x"},
       Parsed::kBadUsage,
       "prog: cmd: unknown option -x; see 'prog cmd --help'\n"},
      {"an unknown short option after -h",
       {"-hx"},
       Parsed::kBadUsage,
       "prog: cmd: unknown option -x; see 'prog cmd --help'\n"},
      {"an unknown short option before -h, after a long option",
       {"--json", "-xh"},
       Parsed::kBadUsage,
       "prog: cmd: unknown option -x; see 'prog cmd --help'\n"},
      {"a missing value",
       {"A.so", "--workdir"},
       Parsed::kBadUsage,
       "prog: cmd: option --workdir needs a value; see 'prog cmd --help'\n"},
      {"a missing value, abbreviated",
       {"--wo"},
       Parsed::kBadUsage,
       "prog: cmd: option --workdir needs a value; see 'prog cmd --help'\n"},
      {"a value for an option that takes none",
       {"--all=yes"},
       Parsed::kBadUsage,
       "prog: cmd: option --all takes no value; see 'prog cmd --help'\n"},
      {"an ambiguous abbreviation",
       {"--status=json"},
       Parsed::kBadUsage,
       "prog: cmd: option --status is ambiguous (--status-format, --status-queue); see 'prog "
       "cmd --help'\n"},
      {"an ambiguous abbreviation, apart",
       {"--w", "x"},
       Parsed::kBadUsage,
       "prog: cmd: option --w is ambiguous (--workdir, --windows-dir); see 'prog cmd --help'\n"},
      {"an optional value's = without it",
       {"--realtime="},
       Parsed::kBadUsage,
       "prog: cmd: option --realtime= has no value after '='; give one or leave out the '='; "
       "see 'prog cmd --help'\n"},
      {"the first fault is the one told",
       {"--help", "--fast", "--all=1"},
       Parsed::kBadUsage,
       "prog: cmd: unknown option --fast; see 'prog cmd --help'\n"},
      {"an ambiguous name of none",
       {"--=x"},
       Parsed::kBadUsage,
       "prog: cmd: option -- is ambiguous (--workdir, --windows-dir, --json, --status-format, "
       "--status-queue, --realtime, --all); see 'prog cmd --help'\n"},
  };
  for (const CCase& c : cases) Check(c);
}

TEST(CommandLine, AProgramWithoutCommandsIsNamedAlone) {
  CParsed parsed;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cmdline::Parse("sim", "", {"--fast"}, {{"pty", true}}, &parsed), Parsed::kBadUsage);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sim: unknown option --fast; see 'sim --help'\n");
}

TEST(CommandLine, ListOptionsNamesEveryOptionWithHelp) {
  CParsed parsed;
  testing::internal::CaptureStdout();
  EXPECT_EQ(
      cmdline::Parse("prog", "cmd", {"--list-options"}, {{"pty", true}, {"all", false}}, &parsed),
      Parsed::kListed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "--pty\n--all\n--help\n");
}

// A program with two commands, and one that only says where it went.
int Echo(const std::vector<std::string>& args) {
  cmdline::CParsed parsed;
  if (int rc = cmdline::ParseCommand("echo", args, {{"loud", false}}, &parsed); rc >= 0) return rc;
  if (parsed.operands.empty()) return cmdline::BadUsage("echo", "name a word");
  std::printf("%s%s\n", parsed.operands[0].c_str(), parsed.options.empty() ? "" : "!");
  return 0;
}

int Fail(const std::vector<std::string>&) {
  cmdline::Complain("fail: as asked");
  return 1;
}

int Moved(const std::vector<std::string>&) {
  cmdline::Complain("moved is another program's now");
  return 2;
}

const cmdline::CProgram kProgram = {
    "demo",
    "1.2.3",
    {
        {"echo", &Echo, "  demo echo [--loud] WORD\n      Say WORD.\n"},
        {"fail", &Fail, "  demo fail\n      Fail.\n"},
        {"moved", &Moved, ""},
    },
};

struct CRun {
  const char* what;
  std::vector<std::string> words;
  int rc;
  std::string out, err;
};

const char kUsage[] =
    "usage: demo COMMAND [OPTIONS] ...\n"
    "\n"
    "  demo echo [--loud] WORD\n"
    "      Say WORD.\n"
    "\n"
    "  demo fail\n"
    "      Fail.\n"
    "\n"
    "  demo --help      this text; demo COMMAND --help: that command's usage alone\n"
    "  demo --version   the version\n";

TEST(CommandLine, AProgramRunsItsCommandsFromItsDescription) {
  const CRun runs[] = {
      {"a command", {"echo", "hi", "--loud"}, 0, "hi!\n", ""},
      {"a command's own fault",
       {"echo"},
       2,
       "",
       "demo: echo: name a word; see 'demo echo --help'\n"},
      {"a command's complaint names the program", {"fail"}, 1, "", "demo: fail: as asked\n"},
      {"a command without usage still runs",
       {"moved"},
       2,
       "",
       "demo: moved is another program's now\n"},
      {"no command", {}, 2, "", "demo: name a command; see 'demo --help'\n"},
      {"an unknown command",
       {"start"},
       2,
       "",
       "demo: unknown command 'start'; see 'demo --help'\n"},
      {"an unknown option", {"--fast"}, 2, "", "demo: unknown option --fast; see 'demo --help'\n"},
      {"--version", {"--version"}, 0, "demo 1.2.3\n", ""},
      {"--list-commands leaves out the command without usage",
       {"--list-commands"},
       0,
       "echo\nfail\n",
       ""},
      {"--help", {"--help"}, 0, kUsage, ""},
      {"help", {"help", "echo"}, 0, kUsage, ""},
      {"-h", {"-h"}, 0, kUsage, ""},
      {"a command's help",
       {"echo", "--help"},
       0,
       "usage:\n  demo echo [--loud] WORD\n      Say WORD.\n",
       ""},
      {"a command's options", {"echo", "--list-options"}, 0, "--loud\n--help\n", ""},
  };
  for (const CRun& r : runs) {
    std::vector<std::string> words = r.words;
    std::vector<char*> argv;
    std::string name = "demo";
    argv.push_back(name.data());
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = cmdline::Run(kProgram, static_cast<int>(argv.size()) - 1, argv.data());
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, r.rc) << r.what;
    EXPECT_EQ(out, r.out) << r.what;
    EXPECT_EQ(err, r.err) << r.what;
    EXPECT_EQ(cmdline::Running().name, "demo") << r.what;
  }
}

TEST(CommandLine, ACommandWithoutUsageGetsTheWholeUsage) {
  testing::internal::CaptureStdout();
  cmdline::PrintCommandUsage(kProgram, "moved", stdout);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsage);
}

TEST(CommandLine, TrimBlanksTakesTheEndsOnly) {
  struct {
    const char* text;
    const char* blanks;
    const char* trimmed;
  } cases[] = {
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {"COM2", " \t", "COM2"},
      {"\t COM2 ", " \t", "COM2"},
      {" a b ", " \t", "a b"},
      {"key = v\r", " \t", "key = v\r"},
      {"key = v\r\n", " \t\r\n\f\v", "key = v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmdline::TrimBlanks(c.text, c.blanks), c.trimmed) << c.text;
    if (std::string(c.blanks) == " \t") {
      EXPECT_EQ(cmdline::TrimBlanks(c.text), c.trimmed) << c.text;
    }
  }
}

}  // namespace
