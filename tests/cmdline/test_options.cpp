// SPDX-License-Identifier: Apache-2.0
// A command's option table (cmdline/options.h): each given option reaches
// the member its row binds, in the order given, a refusal or an end stops
// the reading there, and the usage's option lines come from the rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/options.h"

namespace {

using cmdline::CRead;

struct COpts {
  bool json = false;
  std::string workdir = ".";
  int port = 0;
  std::string watch = "off";
  std::string site = "-";
  std::vector<std::string> seen;  // the options read, in their order
};

using CTable = cmdline::COptionTable<COpts>;

// Takes a port number from 1 to 9; notes every option it reads.
CRead Port(COpts* o, const std::string& name, const std::string& v) {
  o->seen.push_back(name);
  if (v.size() != 1 || v[0] < '1' || v[0] > '9')
    return "--" + name + " takes 1 to 9 (got '" + v + "')";
  o->port = v[0] - '0';
  return {};
}

const CTable kTable = {
    CTable::Flag("json", &COpts::json, "the document as it came"),
    CTable::Text("workdir", &COpts::workdir, "DIR", "working directory\n(default: .)"),
    CTable::Value("port", Port, "N"),
    CTable::OptionalValue(
        "watch",
        [](COpts* o, const std::string& name, const std::string& v) {
          o->seen.push_back(name);
          o->watch = v.empty() ? "every 2 s" : "every " + v + " s";
          return CRead();
        },
        "SECONDS", "look again every SECONDS (default 2)"),
    CTable::Action(
        "version",
        [](COpts* o, const std::string& name, const std::string&) {
          o->seen.push_back(name);
          return CRead::End(0);
        },
        "print the version and end"),
    CTable::NonEmpty("site", &COpts::site, "a site name"),
};

struct CCase {
  const char* legend;
  std::vector<std::string> args;
  int rc;  // Apply's: -1 to go on
  // What the options came to: "json workdir port watch - | the options read".
  std::string expected;
  std::string err = "";  // the line on stderr
};

std::string Shown(const COpts& o) {
  std::string text = std::string(o.json ? "json" : "-") + " " + o.workdir + " " +
                     std::to_string(o.port) + " " + o.watch + " " + o.site + " |";
  for (const std::string& s : o.seen) text += " " + s;
  return text;
}

TEST(OptionTable, EachGivenOptionReachesTheMemberItsRowBinds) {
  const CCase cases[] = {
      {"nothing given keeps the defaults", {}, -1, "- . 0 off - |"},
      {"a flag, a text and a read value",
       {"--json", "--workdir", "/srv", "--port=4"},
       -1,
       "json /srv 4 off - | port"},
      {"an abbreviation reaches the member of the option it means",
       {"--work=/a", "--po", "7"},
       -1,
       "- /a 7 off - | port"},
      {"an optional value left out, then given",
       {"--watch", "--watch=5"},
       -1,
       "- . 0 every 5 s - | watch watch"},
      {"the last of a repeated option wins, each read in turn",
       {"--port=1", "--port=2"},
       -1,
       "- . 2 off - | port port"},
      {"a refused value is told, and stops the reading",
       {"--port=0", "--watch"},
       2,
       "- . 0 off - | port",
       "prog: cmd: --port takes 1 to 9 (got '0'); see 'prog cmd --help'\n"},
      {"the first refusal is the one told",
       {"--port=1", "--port=x", "--port=y"},
       2,
       "- . 1 off - | port port",
       "prog: cmd: --port takes 1 to 9 (got 'x'); see 'prog cmd --help'\n"},
      {"a text that must not be empty is kept", {"--site", "gw01"}, -1, "- . 0 off gw01 |"},
      {"an empty one is refused",
       {"--site", ""},
       2,
       "- . 0 off - |",
       "prog: cmd: --site takes a site name; see 'prog cmd --help'\n"},
      {"an end stops the reading with its exit code",
       {"--version", "--port=0"},
       0,
       "- . 0 off - | version"},
      {"options before an end are read",
       {"--port=3", "--version"},
       0,
       "- . 3 off - | port version"},
  };
  for (const CCase& c : cases) {
    cmdline::CParsed parsed;
    ASSERT_EQ(cmdline::Parse("prog", "cmd", c.args, kTable.Options(), &parsed),
              cmdline::Parsed::kGoOn)
        << c.legend;
    COpts o;
    testing::internal::CaptureStderr();
    const int rc = kTable.Apply("prog", "cmd", parsed, &o);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << c.legend;
    EXPECT_EQ(Shown(o), c.expected) << c.legend;
    EXPECT_EQ(err, c.err) << c.legend;
  }
}

TEST(OptionTable, ParseTakesTheRowsNamesAndKindsInTheirOrder) {
  const std::vector<cmdline::COption>& options = kTable.Options();
  ASSERT_EQ(options.size(), 6u);
  const char* names[] = {"json", "workdir", "port", "watch", "version", "site"};
  const bool values[] = {false, true, true, true, false, true};
  const bool optional[] = {false, false, false, true, false, false};
  for (size_t i = 0; i < options.size(); ++i) {
    EXPECT_STREQ(options[i].name, names[i]);
    EXPECT_EQ(options[i].takesValue, values[i]) << names[i];
    EXPECT_EQ(options[i].valueOptional, optional[i]) << names[i];
  }
}

TEST(OptionTable, TheHelpLinesComeFromTheRowsThatHaveHelp) {
  // --port has no help text: its usage names it elsewhere.
  EXPECT_EQ(kTable.Help(2, 20),
            "  --json            the document as it came\n"
            "  --workdir DIR     working directory\n"
            "                    (default: .)\n"
            "  --watch[=SECONDS] look again every SECONDS (default 2)\n"
            "  --version         print the version and end\n");
  struct {
    const char* legend;
    cmdline::COption option;
    const char* arg;
    std::string expected;
  } lines[] = {
      {"a label one short of the column keeps one blank",
       {"trace-queue", true},
       "LINES",
       "        --trace-queue LINES trace lines\n"},
      {"a label that reaches the column stands alone",
       {"status-queue", true},
       "LINES",
       "        --status-queue LINES\n                            trace lines\n"},
  };
  for (const auto& l : lines)
    EXPECT_EQ(cmdline::HelpLine(l.option, l.arg, "trace lines", 8, 28), l.expected) << l.legend;
}

}  // namespace
