// SPDX-License-Identifier: Apache-2.0
// The line trace (zodivev run --trace) from outside: the real host and
// module on a pseudo-terminal, the test or panel-sim as the panel; a trace
// output that takes nothing, and panel-sim replaying a recorded trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::CHostOptions;
using testsupport::CHostRun;
using testsupport::Hex;
using testsupport::Layout1Frame;
using testsupport::NowMs;
using testsupport::CScratchDir;
using testsupport::WaitUntil;

// How long a read from the line or the trace may wait: it ends as soon as
// what it waits for is there, so the bound only matters on a failure, on a
// machine as slow as it may be.
constexpr int kLineMs = 60000;

constexpr char kQuietLine[] = "[Config]\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n";

struct CTraced {
  int64_t microsOfDay;
  std::string module;
  char direction;
  std::string hex;  // " 02 55 ..." as in the line
  std::string line;
};

// The trace lines of `text` (remarks and other lines left out).
std::vector<CTraced> TraceLines(const std::string& text) {
  static const std::regex kLine(
      R"(^\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d)\.(\d{6})[+-]\d\d:\d\d (\S+) ([<>])((?: [0-9a-f]{2})+)$)");
  std::vector<CTraced> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t nl = text.find('\n', begin);
    if (nl == std::string::npos) break;  // a line still being written
    std::string line = text.substr(begin, nl - begin);
    begin = nl + 1;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    int64_t us = ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000000 +
                 std::stoll(m[4]);
    lines.push_back({us, m[5], m[6].str()[0], m[7], line});
  }
  return lines;
}

// The bytes as the trace writes them: " 02 0c 0a".
std::string LowerHex(const std::string& bytes) {
  std::string hex = testsupport::Hex(bytes);  // "02 0C 0A "
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!hex.empty()) hex.pop_back();
  return bytes.empty() ? "" : " " + hex;
}

// The frame's bytes from the panel, its ACK after them, and where they stand.
struct CExchange {
  int frameLine = -1;  // the first '<' line of the frame
  int ackLine = -1;    // the first "> 06" after the frame's last byte
};
CExchange FindExchange(const std::vector<CTraced>& lines, const std::string& frameHex) {
  CExchange found;
  std::string from;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].direction != '<') continue;
    if (from.empty() && lines[i].hex.rfind(" 02", 0) != 0) continue;
    if (from.empty()) found.frameLine = static_cast<int>(i);
    from += lines[i].hex;
    if (from.size() >= frameHex.size()) {
      if (from.compare(0, frameHex.size(), frameHex) != 0) return CExchange{};
      for (size_t j = i + 1; j < lines.size(); ++j)
        if (lines[j].direction == '>' && lines[j].hex == " 06") {
          found.ackLine = static_cast<int>(j);
          break;
        }
      return found;
    }
  }
  return CExchange{};
}

TEST(LineTrace, ShowsAnEventTelegramAndItsAckWithRisingMicrosecondStamps) {
  struct CCase {
    const char* legend;
    bool toStderr;
  };
  for (const CCase& c : {CCase{"--trace FILE", false}, CCase{"--trace - (stderr)", true}}) {
    SCOPED_TRACE(c.legend);
    CScratchDir out;
    const std::string path = out.File("line.trace");
    CHostOptions options;
    options.extraArgs = {"--trace", c.toStderr ? "-" : path};
    CHostRun run(kQuietLine, options);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    EXPECT_EQ(run.pty.ReadExactly(40, kLineMs).size(), 40u) << "the greeting";
    const std::string frame = Layout1Frame(0x01, 0x12, "Melder 1", "Halle 3", "");
    run.pty.Write(frame);
    ASSERT_EQ(Hex(run.pty.ReadExactly(1, kLineMs)), "06 ");

    auto text = [&] { return c.toStderr ? run.host->Output() : out.Read("line.trace"); };
    CExchange x;
    std::vector<CTraced> lines;
    EXPECT_TRUE(WaitUntil([&] {
      lines = TraceLines(text());
      x = FindExchange(lines, LowerHex(frame));
      return x.ackLine >= 0;
    })) << text();
    ASSERT_GE(x.frameLine, 0) << text();
    ASSERT_GE(x.ackLine, 0) << text();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].module, "ORVALDIX") << lines[i].line;
      if (i > 0) {
        EXPECT_GE(lines[i].microsOfDay, lines[i - 1].microsOfDay) << lines[i].line;
      }
    }
    // The ACK comes after the pause that follows a frame: the stamps are
    // finer than milliseconds, and the frame's bytes come first.
    const int64_t gap = lines[x.ackLine].microsOfDay - lines[x.frameLine].microsOfDay;
    EXPECT_GE(gap, 20000) << lines[x.frameLine].line << "\n" << lines[x.ackLine].line;
    // The greeting went out before, as bytes to the panel.
    ASSERT_GE(x.frameLine, 1);
    EXPECT_EQ(lines[0].direction, '>');
    EXPECT_EQ(lines[0].hex, " 02");
    if (!c.toStderr) {
      EXPECT_EQ(text().rfind("# zodivev line trace, started ", 0), 0u) << text();
    }
  }
}

// A FIFO as the trace's output that takes nothing: nobody opens it, or its
// reader is there but reads nothing and its buffer is full.
class CTraceFifo {
 public:
  explicit CTraceFifo(bool readerFirst) : path_(dir_.File("trace.fifo")) {
    ok_ = mkfifo(path_.c_str(), 0600) == 0;
    if (ok_ && readerFirst) {
      readFd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      int w = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ok_ = readFd_ >= 0 && w >= 0;
      static const char kFiller[] = "filler\n";
      while (w >= 0 && write(w, kFiller, sizeof kFiller - 1) > 0) {
      }
      if (w >= 0) close(w);
    }
  }
  ~CTraceFifo() {
    if (readFd_ >= 0) close(readFd_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Reads what comes until `text` is among it or `ms` passed.
  bool ReadUntil(const std::string& text, int ms) {
    if (readFd_ < 0) readFd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int64_t end = NowMs() + ms;
    while (got_.find(text) == std::string::npos) {
      int left = static_cast<int>(end - NowMs());
      if (readFd_ < 0 || left <= 0) return false;
      pollfd p{readFd_, POLLIN, 0};
      if (poll(&p, 1, std::min(left, 100)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(readFd_, buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  CScratchDir dir_;
  std::string path_;
  bool ok_ = false;
  int readFd_ = -1;
  std::string got_;
};

TEST(LineTrace, AnOutputThatTakesNothingNeverStopsAcksAndTheDroppedLinesAreCounted) {
  struct CCase {
    const char* legend;
    bool readerFirst;
  };
  for (const CCase& c : {CCase{"a FIFO that nobody opens", false},
                         CCase{"a FIFO whose reader reads nothing, its buffer full", true}}) {
    SCOPED_TRACE(c.legend);
    CTraceFifo fifo(c.readerFirst);
    ASSERT_TRUE(fifo.ok());
    CHostOptions options;
    // A small queue, so that a few frames overflow it.
    options.extraArgs = {"--trace", fifo.path(), "--trace-queue", "8"};
    CHostRun run(kQuietLine, options);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    run.pty.ReadExactly(40, kLineMs);
    constexpr int kFrames = 20;
    for (int i = 0; i < kFrames; ++i) {
      run.pty.Write(Layout1Frame(0x01, 0x12, "Melder " + std::to_string(i), "Halle 3", ""));
      ASSERT_EQ(Hex(run.pty.ReadExactly(1, kLineMs)), "06 ")
          << "frame " << i << " got no ACK while the trace took nothing";
    }
    EXPECT_TRUE(WaitUntil([&] {
      int n = 0;
      for (const std::string& name : run.dir.List("LOG"))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".ALR") ++n;
      return n == kFrames;
    }));

    // Read at last: the queued lines, then the count where the gap is, in
    // the trace and as a status line.
    ASSERT_TRUE(fifo.ReadUntil("trace lines dropped here", kLineMs)) << fifo.got().substr(0, 2000);
    static const std::regex kCount(R"(\n# \S+ (\d+) trace lines dropped here)");
    std::smatch m;
    const std::string got = "\n" + fifo.got();
    ASSERT_TRUE(std::regex_search(got, m, kCount)) << got.substr(0, 2000);
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_GE(run.host->WaitForLine("trace lines dropped", kLineMs), 0) << run.host->Output();
    // And the trace goes on: a frame now is traced.
    const std::string late = Layout1Frame(0x01, 0x12, "Melder 99", "Halle 3", "");
    run.pty.Write(late);
    ASSERT_EQ(Hex(run.pty.ReadExactly(1, kLineMs)), "06 ");
    EXPECT_TRUE(fifo.ReadUntil(LowerHex(late.substr(58, 9)), kLineMs))
        << fifo.got().substr(0, 2000);
  }
}

// What the host wrote for the events: the .ALR and .MSG texts (their names
// carry the time), and the batch calls' alarm keys.
std::vector<std::string> EventTexts(CHostRun& run) {
  std::vector<std::string> texts;
  for (const std::string& name : run.dir.List("LOG"))
    if (name.size() > 4 &&
        (name.substr(name.size() - 4) == ".ALR" || name.substr(name.size() - 4) == ".MSG"))
      texts.push_back(name.substr(name.size() - 3) + ": " + run.dir.Read("LOG/" + name));
  for (const std::string& call : run.Calls()) texts.push_back("call: " + call.substr(0, 5));
  std::sort(texts.begin(), texts.end());
  return texts;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(LineTrace, PanelSimReplaysARecordedTraceAndTheHostWritesTheSameEvents) {
  CScratchDir sims;
  sims.Write("events.script",
             "1 alarm 12 Melder 1|Halle 3|Tor\n"
             "sleep 300\n"
             "enq\n"
             "dle?\n"
             "1 alarm 7 Melder 2|Halle 4|\n"
             "1 alarm! 3 Melder 3|Halle 5|Rauch\n");
  const std::string trace = sims.File("recorded.trace");

  auto runPanel = [&](const std::vector<std::string>& panelArgs, const std::string& traceTo,
                      std::vector<std::string>* events, std::string* why,
                      std::string* simOutput = nullptr) {
    const std::string link = sims.File("panel");
    std::vector<std::string> argv{testsupport::PanelSimPath(), "--pty", link};
    argv.insert(argv.end(), panelArgs.begin(), panelArgs.end());
    testsupport::CChild sim(argv);
    if (!WaitUntil([&] { return sims.Exists("panel"); })) {
      *why = "no pty: " + sim.Output();
      return;
    }
    CHostOptions options;
    options.device = link;
    if (!traceTo.empty()) options.extraArgs = {"--trace", traceTo};
    CHostRun run(kQuietLine, options);
    const int status = sim.Wait(kLineMs);
    if (ExitCode(status) != 0)
      *why = "panel-sim: " + sim.Output() + "\nhost: " + run.host->Output();
    // The last event's files and call are made within the ACK's pause.
    WaitUntil([&] { return run.Calls().size() >= 3; });
    *events = EventTexts(run);
    if (simOutput != nullptr) *simOutput = sim.Output();
  };

  std::vector<std::string> recorded, replayed;
  std::string why;
  runPanel({"--script", sims.File("events.script"), "--enq-every", "0", "--quiet"}, trace,
           &recorded, &why);
  ASSERT_EQ(why, "");
  ASSERT_EQ(std::count_if(recorded.begin(), recorded.end(),
                          [](const std::string& t) { return t.rfind("call: ", 0) == 0; }),
            3)
      << ::testing::PrintToString(recorded);

  // panel-sim's "HH:MM:SS.mmm sent ..." lines: from the first frame to the
  // ENQ that followed the script's pause.
  auto gapMs = [](const std::string& output) {
    auto at = [&](const std::string& what) -> int64_t {
      size_t p = output.find(what);
      if (p == std::string::npos || p < 13) return -1;
      const std::string t = output.substr(output.rfind('\n', p) + 1, 12);
      return ((std::stoll(t.substr(0, 2)) * 60 + std::stoll(t.substr(3, 2))) * 60 +
              std::stoll(t.substr(6, 2))) *
                 1000 +
             std::stoll(t.substr(9, 3));
    };
    int64_t frame = at("sent frame 1 "), enq = at("sent 05");
    return frame < 0 || enq < 0 ? -1 : (enq - frame + 86400000) % 86400000;
  };
  struct CCase {
    const char* legend;
    std::vector<std::string> args;
    // Frame 1 to the ENQ, recorded 300 ms apart: the least that the replay
    // keeps (a busy machine only makes it longer, so no most).
    int64_t leastGapMs;
  };
  for (const CCase& c :
       {CCase{"as recorded", {}, 290}, CCase{"at half speed", {"--speed", "0.5"}, 590},
        CCase{"at no gaps", {"--speed", "0"}, 0}}) {
    SCOPED_TRACE(c.legend);
    std::vector<std::string> args{"--replay", trace};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string output;
    runPanel(args, "", &replayed, &why, &output);
    ASSERT_EQ(why, "");
    const int64_t gap = gapMs(output);
    EXPECT_GE(gap, c.leastGapMs) << output;
    EXPECT_EQ(replayed, recorded);
  }
}

}  // namespace
