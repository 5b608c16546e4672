// SPDX-License-Identifier: Apache-2.0
// The real host's status lines when stdout is the journal (JOURNAL_STREAM
// names the test's own pipe, as systemd names its stream) and when it is
// not: a priority in front and no time stamp, or the lines as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Journal, LinesCarryTheirPriorityAndNoStampOnlyWhenStdoutIsTheJournal) {
  const JournalCase cases[] = {
      {"stdout is the journal", "journal", true},
      {"another stream is", "1:1", false},
      {"a malformed value", "journal-stream", false},
  };
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.legend);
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

}  // namespace
