// SPDX-License-Identifier: Apache-2.0
// An acknowledged event is on disk: the real host under strace, one frame,
// and the order of the calls that make its files durable. The data of each
// event file is synced before the file gets its name, the folder after the
// names, and only then does the ACK go out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/fault_fixture.h"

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

// The lines that hold any of `words`, one a line: what a failed search saw.
std::string LinesWith(const std::vector<std::string>& lines, std::vector<std::string> words) {
  std::string found;
  for (const std::string& line : lines)
    for (const std::string& word : words)
      if (Has(line, word)) {
        found += line + "\n";
        break;
      }
  return found;
}

// The index of the first line at or after `from` that passes `test`, or -1.
template <typename Test>
int Find(const std::vector<std::string>& lines, size_t from, Test test) {
  for (size_t i = from; i < lines.size(); ++i)
    if (test(lines[i])) return static_cast<int>(i);
  return -1;
}

TEST(Durability, DataSyncedBeforeTheLinkFolderAfterItAllBeforeTheAck) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(std::string("WriteMsgToIni=") + mode);
    CHostSetup setup;
    setup.settings = std::string("[Config]\nEnqIntervalSec=1\nWriteMsgToIni=") + mode +
                     "\n[WatchDog]\nWatchDogActive=0\n";
    const std::string trace = "/tmp/orvaldix-strace-" + std::to_string(getpid()) + ".txt";
    // -y names each descriptor's file, so that the event files, the folder
    // and the line can be told apart.
    setup.prefix = {
        "strace", "-f", "-y",  "-qq", "-s",
        "16",     "-o", trace, "-e",  "trace=fsync,fdatasync,link,linkat,rename,renameat2,write"};
    CFaultHost run(setup);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    ASSERT_TRUE(run.panel->WaitQuiet(300, 60000));
    ASSERT_TRUE(run.Exchange(reliability::AlarmFrame("Melder 12"), 60000)) << run.Tail();
    ASSERT_TRUE(run.WaitCalls(1));
    // Ends the host itself: strace, told to end, would let it run on.
    pid_t host = ChildOf(run.host->pid());
    ASSERT_GT(host, 0);
    kill(host, SIGTERM);
    EXPECT_NE(run.host->Wait(60000), -1) << "strace did not end with the host";
    std::vector<std::string> lines = ReadLines(trace);
    if (std::getenv("KEEP_TRACE") == nullptr) std::remove(trace.c_str());

    const bool iniMode = mode[0] == '1';
    int alrLink = Find(lines, 0, [](const std::string& l) {
      return Has(l, "linkat(") && Has(l, ".ALR\"") && ReturnedZero(l);
    });
    ASSERT_GE(alrLink, 0) << "no link of the .ALR in the " << lines.size()
                          << " lines of the trace; its links and renames:\n"
                          << LinesWith(lines, {"link", "rename"});
    int lastLink = alrLink;
    if (!iniMode) {
      int msgLink = Find(lines, 0, [](const std::string& l) {
        return Has(l, "linkat(") && Has(l, ".MSG\"") && ReturnedZero(l);
      });
      ASSERT_GE(msgLink, 0) << "no link of the .MSG; the trace's links and renames:\n"
                            << LinesWith(lines, {"link", "rename"});
      lastLink = std::max(alrLink, msgLink);
    }
    // Each temporary file synced before the first link.
    int synced = 0;
    for (int i = 0; i < alrLink; ++i)
      if ((Has(lines[i], "fdatasync(") || Has(lines[i], "fsync(")) && Has(lines[i], "/LOG/.tmp-"))
        ++synced;
    EXPECT_EQ(synced, iniMode ? 1 : 2) << "data synced before the link";
    int folderSync = Find(lines, static_cast<size_t>(lastLink), [](const std::string& l) {
      return Has(l, "fsync(") && Has(l, "/LOG>)");
    });
    ASSERT_GE(folderSync, 0) << "the folder is not synced after the links";
    int ack = Find(lines, 0, [](const std::string& l) {
      return Has(l, "write(") && Has(l, "</dev/pts/") && Has(l, ", \"\\6\", 1");
    });
    ASSERT_GE(ack, 0) << "no ACK in the trace";
    EXPECT_GT(ack, folderSync) << "the ACK went out before the files were durable:\n"
                               << lines[static_cast<size_t>(ack)];
  }
}

}  // namespace
