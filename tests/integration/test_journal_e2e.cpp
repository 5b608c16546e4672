// SPDX-License-Identifier: Apache-2.0
// The real host's status lines when stdout is the journal (JOURNAL_STREAM
// names the test's own pipe, as systemd names its stream) and when it is
// not: a priority in front and no time stamp, or the lines as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "host/lib/status_lines.h"
#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CPtyPair;
using testsupport::CScratchDir;

// Starts the host in `dir` with COM2 on `pty`, stdout and JOURNAL_STREAM set
// by a shell: "journal" gives the device and inode of the host's stdout
// itself (the pipe the test reads), anything else is put as it is.
std::unique_ptr<CChild> StartHost(const CScratchDir& dir, const CPtyPair& pty,
                                  const std::string& journal) {
  std::string stream =
      journal == "journal" ? "$(stat -L -c %d:%i /proc/self/fd/3)" : "'" + journal + "'";
  std::string script = "exec 3>&1; JOURNAL_STREAM=" + stream +
                       "; export JOURNAL_STREAM; exec 3>&-; exec \"$0\" \"$@\"";
  std::vector<std::string> argv = {
      "/bin/sh",   "-c",       script,       testsupport::HostPath(),   "run",
      "--workdir", dir.path(), "--port-map", "COM2=" + pty.slavePath(), testsupport::ModulePath()};
  return std::make_unique<CChild>(argv);
}

struct JournalCase {
  const char* legend;
  const char* journal;
  bool prefixed;
};

// Where systemd's journal runs, a host whose stdout is the journal sends
// its lines there with fields of their own instead (the next test).
bool JournalRuns() {
  return access("/run/systemd/journal/socket", W_OK) == 0 &&
         CChild({"journalctl", "-n", "0", "-q"}).Wait(60000) == 0;
}

TEST(Journal, LinesCarryTheirPriorityAndNoStampOnlyWhenStdoutIsTheJournal) {
  const JournalCase cases[] = {
      {"stdout is the journal", "journal", true},
      {"another stream is", "1:1", false},
      {"a malformed value", "journal-stream", false},
  };
  const bool journal = JournalRuns();
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.legend);
    // Sent to the journal itself, not to the test's pipe.
    if (c.prefixed && journal) continue;
    CScratchDir dir;
    CPtyPair pty;
    dir.MakeDir("LOG");
    // Two spellings of the settings file, no batch file, no kjarun.cmd.
    dir.Write("ORVALDIX.INI", "[Config]\nPort=COM2\n");
    dir.Write("orvaldix.ini", "[Config]\nPort=COM9\n");
    std::unique_ptr<CChild> host = StartHost(dir, pty, c.journal);
    ASSERT_GE(host->WaitForLine("Waiting for incoming data", 60000), 0) << host->Output();
    host->Stop();
    struct Expected {
      const char* priority;
      std::string line;
    };
    const Expected expected[] = {
        {"<4>", "zodivev: settings file " + dir.File("ORVALDIX.INI") + " is used; 1 other file(s)"},
        {"<4>", "ORVALDIX: warning: cannot start ORVALDIX.BAT: No such file or directory"},
        {"<4>", "ORVALDIX: warning: cannot start kjarun.cmd: No such file or directory"},
        {"<6>", "zodivev: zodivev "},  // the start-up line: version, then the modules
        {"<6>", "ORVALDIX: Waiting for incoming data..."},
        {"<6>", "zodivev: SIGTERM received, stopping"},
    };
    std::vector<std::string> lines = host->Lines();
    for (const Expected& e : expected) {
      bool found = false;
      for (const std::string& line : lines) {
        size_t at = line.find(e.line);
        if (at == std::string::npos) continue;
        found = true;
        if (c.prefixed) {
          EXPECT_EQ(line.substr(0, at), e.priority) << line;
        } else {
          // "YYYY-MM-DD HH:MM:SS " as before.
          EXPECT_EQ(at, 20u) << line;
          EXPECT_EQ(line.find('<'), std::string::npos) << line;
        }
      }
      EXPECT_TRUE(found) << e.line << "\n" << host->Output();
    }
  }
}

// With the real journal: the host under systemd-cat, whose stdout is the
// journal's stream as a service's is, sends its lines through the journal's
// own protocol, each with the module, the port, the alarm key its words
// give and the id of its kind, so that `journalctl MODULE=ORVALDIX
// MESSAGE_ID=...` finds them; none of them comes through the stream too.
TEST(Journal, UnderTheJournalEachLineCarriesItsFields) {
  if (!JournalRuns()) GTEST_SKIP() << "no journal here (no systemd-journald socket)";
  CScratchDir dir;
  CPtyPair pty;
  dir.MakeDir("LOG");
  dir.Write("ORVALDIX.INI",
            "[Config]\nPort=COM2\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n");
  // As StartHost: the stream's device and inode, from outside the command
  // substitution, whose own stdout is a pipe.
  const std::string script =
      "exec 3>&1; JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/3); export JOURNAL_STREAM; "
      "exec 3>&-; exec \"$0\" \"$@\"";
  CChild host({"systemd-cat", "-t", "zodivev-e2e", "/bin/sh", "-c", script, testsupport::HostPath(),
               "run", "--workdir", dir.path(), "--port-map", "COM2=" + pty.slavePath(),
               testsupport::ModulePath()});
  const std::string pid = "_PID=" + std::to_string(host.pid());
  auto id = [](const char* kind) {
    for (const zodivev::CJournalId& j : zodivev::kJournalIds)
      if (std::string(j.kind) == kind) return std::string("MESSAGE_ID=") + j.id;
    return std::string();
  };
  auto entries = [&](std::vector<std::string> match) {
    std::vector<std::string> argv = {"journalctl", "--no-pager", "-o", "json", pid};
    argv.insert(argv.end(), match.begin(), match.end());
    CChild query(argv);
    query.Wait(60000);
    return query.Lines();
  };
  // The link is up: the module said so, a line of kind "other".
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return !entries({"MODULE=ORVALDIX", id("other"), "ZODIVEV_PORT=COM2"}).empty();
  })) << host.Output();
  pty.ReadFor(500);  // the greeting
  pty.Write(testsupport::Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", ""));
  EXPECT_EQ(testsupport::Hex(pty.ReadExactly(1, 60000)), "06 ");

  std::vector<std::string> events;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    events = entries({"MODULE=ORVALDIX", id("event")});
    return !events.empty();
  })) << host.Output();
  ASSERT_EQ(events.size(), 1u);
  const std::string& event = events[0];
  std::smatch key;
  ASSERT_TRUE(std::regex_search(event, key, std::regex("Alr:([0-9]+) Msg:Melder 12"))) << event;
  for (const std::string& field :
       {std::string("\"EVENT_KEY\":\"") + key[1].str() + "\"",
        std::string("\"ZODIVEV_PORT\":\"COM2\""), std::string("\"PRIORITY\":\"6\""),
        std::string("\"SYSLOG_IDENTIFIER\":\"zodivev\""),
        std::string("\"_TRANSPORT\":\"journal\"")})
    EXPECT_NE(event.find(field), std::string::npos) << field << " in " << event;
  // No batch file: the hand-off's warning, by its kind and priority.
  EXPECT_FALSE(entries({"MODULE=ORVALDIX", id("hand-off failed"), "PRIORITY=4"}).empty());
  // The stream carries none of the status lines.
  host.Stop();
  for (const std::string& line : entries({"_TRANSPORT=stdout"}))
    EXPECT_EQ(line.find("ORVALDIX: "), std::string::npos) << line;
}

}  // namespace
