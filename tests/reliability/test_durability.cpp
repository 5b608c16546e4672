// SPDX-License-Identifier: Apache-2.0
// An acknowledged event is on disk: the real host under strace, two frames,
// and the order of the calls that make the second event's files durable
// (the first may open what stays open). The data of each event file is
// synced before the file gets its name (on a journaled ext4 that commits
// data before names: written out and waited for, without a sync of its
// own), the folder once after the names, and only then does the ACK go out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/file_posix.h"
#include "tests/reliability/fault_fixture.h"
#include "tests/support/loop_mount.h"

namespace {

using reliability::CFaultHost;
using reliability::CHostSetup;
using reliability::WaitUntil;

bool HaveStrace() { return std::system("strace -V > /dev/null 2>&1") == 0; }

// The pid of the one child of `parent` (the host that strace started).
pid_t ChildOf(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

// The trace's lines, each call whole. With -f, a call that another thread's
// call interrupts stands in two lines ("PID call(args <unfinished ...>" and
// "PID <... call resumed>rest"); they are joined where the call ends, which
// on one thread keeps the order of its calls.
std::vector<std::string> ReadLines(const std::string& path) {
  const std::string unfinished = " <unfinished ...>";
  std::map<std::string, std::string> pending;  // pid -> the call's first part
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    if (line.size() >= unfinished.size() &&
        line.compare(line.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
      pending[pid] = line.substr(0, line.size() - unfinished.size());
      continue;
    }
    const size_t resumed = line.find(" resumed>");
    // strace pads the pid to a width of five: "1654  <... write resumed>".
    const size_t call = line.find_first_not_of(' ', pid.size());
    auto it = pending.find(pid);
    if (resumed != std::string::npos && call != std::string::npos &&
        line.compare(call, 5, "<... ") == 0 && it != pending.end()) {
      line = it->second + line.substr(resumed + std::strlen(" resumed>"));
      pending.erase(it);
    }
    lines.push_back(line);
  }
  return lines;
}

bool Has(const std::string& line, const std::string& text) {
  return line.find(text) != std::string::npos;
}

// Whether the call of a trace line returned 0. strace pads the result to a
// column of its own; a call that another thread interrupted was joined from
// two lines, and the padding of its second part stays: ")      = 0".
bool ReturnedZero(const std::string& line) {
  const size_t result = line.rfind(" = ");
  if (result == std::string::npos || line.compare(result, 4, " = 0") != 0) return false;
  if (result + 4 < line.size() && line[result + 4] != ' ') return false;  // = 0x.., = 01
  const size_t close = line.find_last_not_of(' ', result);
  return close != std::string::npos && line[close] == ')';
}

// The index of the first line at or after `from` that passes `test`, or -1.
template <typename Test>
int Find(const std::vector<std::string>& lines, size_t from, Test test) {
  for (size_t i = from; i < lines.size(); ++i)
    if (test(lines[i])) return static_cast<int>(i);
  return -1;
}

// The index of the first ACK written to the line at or after `from`, or -1.
int FindAck(const std::vector<std::string>& lines, size_t from) {
  return Find(lines, from, [](const std::string& l) {
    return Has(l, "write(") && Has(l, "</dev/pts/") && Has(l, ", \"\\6\", 1");
  });
}

// A call on a new event file before it has its name: a file without a name
// ("LOG/#123 (deleted)" as -y shows it) or a temporary one.
bool OnNewFile(const std::string& line) { return Has(line, "/LOG/#") || Has(line, "/LOG/.tmp-"); }

// The count of lines in [from, to) that pass `test`.
template <typename Test>
int Count(const std::vector<std::string>& lines, int from, int to, Test test) {
  int n = 0;
  for (int i = from; i < to; ++i) n += test(lines[static_cast<size_t>(i)]) ? 1 : 0;
  return n;
}

// The second event's calls, from the first ACK to the second, as strace
// saw them.
struct CEventTrace {
  std::vector<std::string> lines;
  int begin = -1, ack = -1;
  bool withNames = false;  // LOG's file system commits the data with the names
  std::string Calls() const {
    std::string text;
    for (int i = begin; i >= 0 && i <= ack; ++i) text += lines[static_cast<size_t>(i)] + "\n";
    return text;
  }
};

// The real host under strace (with `env`), two events; their trace. With
// `log`, LOG is a link to that folder.
CEventTrace TraceTwoEvents(const char* iniMode, const std::map<std::string, std::string>& env,
                           const std::string& log = "") {
  CEventTrace result;
  CHostSetup setup;
  setup.makeLog = log.empty();
  setup.prepare = [&](CFaultHost& run) {
    if (!log.empty() && symlink(log.c_str(), run.dir.File("LOG").c_str()) != 0)
      ADD_FAILURE() << "cannot link LOG to " << log;
    result.withNames = platform::DataCommitsWithNames(run.dir.File("LOG").c_str());
  };
  setup.settings = std::string("[Config]\nEnqIntervalSec=1\nWriteMsgToIni=") + iniMode +
                   "\n[WatchDog]\nWatchDogActive=0\n";
  setup.env = env;
  const std::string trace = "/tmp/orvaldix-strace-" + std::to_string(getpid()) + ".txt";
  // -y names each descriptor's file, so that the event files, the folder,
  // the day log and the line can be told apart.
  setup.prefix = {"strace",
                  "-f",
                  "-y",
                  "-qq",
                  "-s",
                  "16",
                  "-o",
                  trace,
                  "-e",
                  "trace=fsync,fdatasync,sync_file_range,link,linkat,rename,renameat2,write,"
                  "open,openat,unlink,unlinkat"};
  {
    CFaultHost run(setup);
    if (!run.WaitLinkUp() || !run.panel->WaitQuiet(300, 60000)) {
      ADD_FAILURE() << "the link did not come up:\n" << run.host->Output();
      return result;
    }
    for (const char* text : {"Melder 12", "Melder 13"})
      if (!run.Exchange(reliability::AlarmFrame(text), 60000)) {
        ADD_FAILURE() << "no ACK for " << text << ":\n" << run.Tail();
        return result;
      }
    EXPECT_TRUE(run.WaitCalls(2));
    // Ends the host itself: strace, told to end, would let it run on.
    pid_t host = ChildOf(run.host->pid());
    EXPECT_GT(host, 0);
    if (host > 0) kill(host, SIGTERM);
    EXPECT_NE(run.host->Wait(60000), -1) << "strace did not end with the host";
  }
  result.lines = ReadLines(trace);
  if (std::getenv("KEEP_TRACE") == nullptr) std::remove(trace.c_str());
  // The second event: the first .ALR linked after the first ACK. On a
  // loaded machine a frame may go twice (the harness resends a frame whose
  // ACK is late), so its window is taken around its own link: from the last
  // ACK before it to the first ACK after it.
  const int first = FindAck(result.lines, 0);
  if (first < 0) return result;
  const int link = Find(result.lines, static_cast<size_t>(first + 1), [](const std::string& l) {
    return l.find("linkat(") != std::string::npos && l.find(".ALR\"") != std::string::npos;
  });
  if (link < 0) {
    result.begin = first + 1;
    return result;
  }
  int before = first;
  for (int i = first; i < link; ++i)
    if (FindAck(result.lines, static_cast<size_t>(i)) == i) before = i;
  result.begin = before + 1;
  result.ack = FindAck(result.lines, static_cast<size_t>(link));
  return result;
}

// Where LOG lies for a row: the scratch folder's own file system (whichever
// way it takes), or a journaled ext4 of its own mounted to take one way.
enum class Disk { kScratch, kJournaledExt4, kExt4WithoutJournal };

// Each new file's data on its way before the first link: synced alone
// (fdatasync), or, where the folder's sync commits it with the names,
// written out and waited for (sync_file_range with WAIT_AFTER) and never
// synced alone; both files started before either is waited for.
void ExpectDataBeforeTheLinks(const CEventTrace& t, int files, int firstLink) {
  const std::vector<std::string>& lines = t.lines;
  auto dataSync = [](const std::string& l) {
    return (Has(l, "fdatasync(") || Has(l, "fsync(")) && OnNewFile(l);
  };
  auto dataWait = [](const std::string& l) {
    return Has(l, "sync_file_range(") && Has(l, "SYNC_FILE_RANGE_WAIT_AFTER") && OnNewFile(l);
  };
  auto settled = [&](const std::string& l) { return t.withNames ? dataWait(l) : dataSync(l); };
  EXPECT_EQ(Count(lines, t.begin, firstLink, settled), files)
      << "each file's data " << (t.withNames ? "written out" : "synced")
      << " before the first link:\n"
      << t.Calls();
  if (t.withNames) {
    EXPECT_EQ(Count(lines, t.begin, t.ack, dataSync), 0)
        << "no data sync of its own where the folder's commit carries the data:\n"
        << t.Calls();
  }
  const int firstWait = Find(lines, static_cast<size_t>(t.begin), settled);
  EXPECT_EQ(Count(lines, t.begin, firstWait,
                  [](const std::string& l) {
                    return Has(l, "sync_file_range(") && Has(l, "SYNC_FILE_RANGE_WRITE)") &&
                           OnNewFile(l);
                  }),
            files)
      << "writeback started for each file before the first wait:\n"
      << t.Calls();
}

TEST(Durability, DataSyncedBeforeTheLinkFolderAfterItAllBeforeTheAck) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* legend;
    const char* iniMode;
    bool named;  // the new files take a temporary name (ORVALDIX_NAMED_TEMPS=1)
    Disk disk;
  } cases[] = {
      {"file mode (.ALR and .MSG), files without a name", "0", false, Disk::kScratch},
      {"INI mode (.ALR alone), files without a name", "1", false, Disk::kScratch},
      {"file mode, temporary names, as where the file system has no nameless files", "0", true,
       Disk::kScratch},
      {"INI mode, temporary names", "1", true, Disk::kScratch},
      {"file mode, LOG on a journaled ext4 (data=ordered): one commit", "0", false,
       Disk::kJournaledExt4},
      {"INI mode, journaled ext4", "1", false, Disk::kJournaledExt4},
      {"file mode, temporary names, journaled ext4", "0", true, Disk::kJournaledExt4},
      {"file mode, LOG on ext4 without a journal: the data synced alone", "0", false,
       Disk::kExt4WithoutJournal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    std::map<std::string, std::string> env;
    if (c.named) env["ORVALDIX_NAMED_TEMPS"] = "1";
    std::unique_ptr<testsupport::CLoopMount> mount;
    if (c.disk != Disk::kScratch) {
      mount = std::make_unique<testsupport::CLoopMount>(
          c.disk == Disk::kJournaledExt4 ? "has_journal" : "^has_journal", "");
      if (!mount->Error().empty()) {
        std::printf("[ SKIPPED ROW ] %s: %s\n", c.legend, mount->Error().c_str());
        continue;
      }
    }
    const CEventTrace t = TraceTwoEvents(c.iniMode, env, mount ? mount->path() : "");
    if (c.disk != Disk::kScratch) {
      EXPECT_EQ(t.withNames, c.disk == Disk::kJournaledExt4) << "the way taken on this disk";
    }
    ASSERT_GE(t.begin, 0) << "no first ACK in the trace";
    ASSERT_GT(t.ack, t.begin) << "no second ACK in the trace";
    const std::vector<std::string>& lines = t.lines;
    const int files = c.iniMode[0] == '1' ? 1 : 2;
    auto linkOf = [&](const char* ext) {
      const std::string name = std::string(".") + ext + "\"";
      return Find(lines, static_cast<size_t>(t.begin), [&](const std::string& l) {
        return Has(l, "linkat(") && Has(l, name) && ReturnedZero(l);
      });
    };
    const int alrLink = linkOf("ALR");
    ASSERT_GE(alrLink, 0) << "no link of the .ALR:\n" << t.Calls();
    const int msgLink = files == 2 ? linkOf("MSG") : alrLink;
    ASSERT_GE(msgLink, 0) << "no link of the .MSG:\n" << t.Calls();
    const int firstLink = std::min(alrLink, msgLink), lastLink = std::max(alrLink, msgLink);
    ExpectDataBeforeTheLinks(t, files, firstLink);
    auto folderSync = [](const std::string& l) { return Has(l, "fsync(") && Has(l, "/LOG>)"); };
    const int synced = Find(lines, static_cast<size_t>(lastLink), folderSync);
    ASSERT_GE(synced, 0) << "the folder is not synced after the links:\n" << t.Calls();
    EXPECT_GT(t.ack, synced) << "the ACK went out before the files were durable:\n" << t.Calls();
    EXPECT_EQ(Count(lines, t.begin, t.ack, folderSync), 1) << "one folder sync for both names:\n"
                                                           << t.Calls();
    // Made without a name, or under a temporary one that goes once linked.
    auto nameless = [](const std::string& l) { return Has(l, "O_TMPFILE") && !Has(l, " = -1"); };
    auto tempMade = [](const std::string& l) { return Has(l, "\".tmp-") && Has(l, "O_EXCL"); };
    EXPECT_EQ(Count(lines, t.begin, t.ack, nameless), c.named ? 0 : files) << t.Calls();
    EXPECT_EQ(Count(lines, t.begin, t.ack, tempMade), c.named ? files : 0) << t.Calls();
    EXPECT_EQ(Count(lines, t.begin, t.ack, [](const std::string& l) { return Has(l, "unlink"); }),
              c.named ? files : 0)
        << "only temporary names are removed:\n"
        << t.Calls();
    // The day log stays open from the first event's line on.
    EXPECT_EQ(Count(lines, t.begin, t.ack, [](const std::string& l) { return Has(l, ".LOG>"); }),
              Count(lines, t.begin, t.ack,
                    [](const std::string& l) { return Has(l, "write(") && Has(l, ".LOG>"); }))
        << "the day log opened again:\n"
        << t.Calls();
  }
}

}  // namespace
