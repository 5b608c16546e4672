// SPDX-License-Identifier: Apache-2.0
// A panel whose ACK comes late sends the frame again before the ACK reaches
// it: the real host and module on a pseudo-terminal, with the test as the
// panel, and with panel-sim whose ACK time-out is shorter than the plug-in's
// pause before its ACK.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::Bytes;
using testsupport::CChild;
using testsupport::CHostRun;
using testsupport::Hex;
using testsupport::Layout1Frame;

// No watchdog, so no poll ENQ; the day log on.
constexpr char kSettings[] =
    "[Config]\nEnqIntervalSec=1\nWriteToLog=1\n[WatchDog]\nWatchDogActive=0\n";
constexpr char kResendLine[] = "Resend: ";

int CountAlr(CHostRun& run) {
  int n = 0;
  for (const std::string& name : run.dir.List("LOG"))
    if (name.size() > 4 && name.substr(name.size() - 4) == ".ALR") ++n;
  return n;
}

std::string DayLog(CHostRun& run) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char name[64];
  std::strftime(name, sizeof name, "LOG/ORVALDIX_%d%m.LOG", &t);
  return run.dir.Read(name);
}

int CountIn(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Five different events.
std::vector<std::string> FiveFrames() {
  std::vector<std::string> frames;
  for (int i = 1; i <= 5; ++i)
    frames.push_back(Layout1Frame(0x01, static_cast<uint8_t>(0x10 + i),
                                  "Melder " + std::to_string(i), "Halle 1", ""));
  return frames;
}

// The test as the panel: what it writes in one go, and the answer it waits
// for before its next write.
struct CWrite {
  std::string bytes;
  const char* answer;
};

struct CPanelCase {
  const char* legend;
  std::vector<CWrite> writes;
  int events;   // .ALR files and batch calls
  int resends;  // taken as resends
};

std::vector<CPanelCase> PanelCases() {
  const std::vector<std::string> f = FiveFrames();
  CPanelCase resent{
      "five frames, each sent again before its ACK could come: five events", {}, 5, 5};
  for (const std::string& one : f) resent.writes.push_back({one + one, "06 "});
  CPanelCase twice{"the same frame twice, the second after the first one's ACK: two events",
                   {{f[0], "06 "}, {f[0], "06 "}},
                   2,
                   0};
  return {resent, twice};
}

TEST(ResendE2e, AFrameSentAgainBeforeItsAckCouldComeIsNoNewEvent) {
  for (const CPanelCase& c : PanelCases()) {
    SCOPED_TRACE(c.legend);
    CHostRun run(kSettings);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    run.pty.ReadExactly(40, 60000);  // the greeting
    for (const CWrite& w : c.writes) {
      run.pty.Write(w.bytes);
      EXPECT_EQ(Hex(run.pty.ReadExactly(1, 60000)), w.answer);
    }
    // Whatever the loop had still to answer comes before the ENQ that
    // answers this DLE '?': no ACK for a resend.
    run.pty.Write(Bytes("10 3F"));
    EXPECT_EQ(Hex(run.pty.ReadExactly(1, 60000)), "05 ");
    EXPECT_EQ(CountAlr(run), c.events) << DayLog(run);
    EXPECT_EQ(CountIn(DayLog(run), kResendLine), c.resends) << DayLog(run);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return run.Calls().size() >= size_t(c.events); }));
    EXPECT_EQ(run.Calls().size(), static_cast<size_t>(c.events));
    EXPECT_EQ(CountIn(run.host->Output(), "not stored again") > 0, c.resends > 0)
        << run.host->Output();
    // The host counts each resend the module took, from its running total.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      return testsupport::StatusCount(run.dir, "panel_resends") == c.resends;
    })) << testsupport::StatusCount(run.dir, "panel_resends");
  }
}

// ---- panel-sim, its ACK time-out shorter than the pause before the ACK -------

struct CSummary {
  long long frames = -1, acks = -1, timeouts = -1, resends = -1, never = -1;
};

// panel-sim's last line.
CSummary SummaryOf(const std::string& output) {
  CSummary s;
  const size_t at = output.rfind("summary: ");
  if (at != std::string::npos)
    std::sscanf(output.c_str() + at,
                "summary: %lld frames sent, %lld ACKs received, %lld ACK time-outs, %lld "
                "resends, %lld never",
                &s.frames, &s.acks, &s.timeouts, &s.resends, &s.never);
  return s;
}

// What the host's line trace shows of the panel's frames: how many there
// are, how many ACKs went out, and how many resends began only after the
// ACK of the frame they repeat had been written (they crossed it on the
// line: the plug-in cannot tell them from a new event). The script sends no
// frame twice in a row, so a frame the same as the one before it is a resend.
struct CTraceCount {
  int frames = 0;
  int acks = 0;
  int crossed = 0;
};

CTraceCount CountTrace(const std::string& trace) {
  CTraceCount t;
  std::string frame, last;  // the frame being read; the one before it
  int acksAtStart = 0, acksAtLastStart = 0;
  // Whole lines only: the last one may still be being written.
  std::istringstream lines(trace.substr(0, trace.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string time, module, direction, hex;
    words >> time >> module >> direction;
    while (words >> hex) {
      char* end = nullptr;
      const char byte = static_cast<char>(std::strtoul(hex.c_str(), &end, 16));
      if (hex.size() != 2 || *end != '\0') break;  // a remark, not a burst
      if (direction == ">") {
        t.acks += byte == 0x06;
        continue;
      }
      if (direction != "<") break;
      if (frame.empty() && byte != 0x02) continue;
      if (frame.empty()) acksAtStart = t.acks;
      frame += byte;
      if (frame.size() < 2 || frame.size() < static_cast<size_t>(frame[1] & 0xFF) + 2) continue;
      ++t.frames;
      if (frame == last && acksAtStart > acksAtLastStart) ++t.crossed;
      last = frame;
      acksAtLastStart = acksAtStart;
      frame.clear();
    }
  }
  return t;
}

TEST(ResendE2e, PanelSimsFramesSentAgainAndAgainBeforeTheLateAckAreEachStoredOnce) {
  testsupport::CScratchDir simDir;
  std::string script;
  for (int i = 1; i <= 5; ++i) script += "1 alarm 1" + std::to_string(i) + " Melder|Halle 1\n";
  simDir.Write("script.txt", script);
  const std::string link = simDir.File("panel");
  CChild sim({testsupport::PanelSimPath(), "--pty", link, "--script", simDir.File("script.txt"),
              "--enq-every", "0", "--quiet", "--ack-timeout", "7", "--resends", "1000"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return simDir.Exists("panel"); }))
      << "waited for panel-sim's link; it said: " << sim.Output();
  testsupport::CHostOptions options;
  options.device = link;
  options.extraArgs = {"--trace", simDir.File("trace.txt")};
  CHostRun run(kSettings, options);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();

  // panel-sim ends once its last frame is acknowledged.
  EXPECT_EQ(sim.Wait(180000), 0) << sim.Output();
  const CSummary s = SummaryOf(sim.Output());
  EXPECT_EQ(s.frames, 5) << sim.Output();
  EXPECT_EQ(s.acks, 5) << sim.Output();
  EXPECT_EQ(s.never, 0) << sim.Output();
  EXPECT_GT(s.resends, 0) << "the ACK time-out is shorter than the plug-in's pause\n"
                          << sim.Output();
  // Every frame that came is stored or taken as a resend, and is in the trace.
  CTraceCount t;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    t = CountTrace(simDir.Read("trace.txt"));
    return CountAlr(run) + CountIn(DayLog(run), kResendLine) >= s.frames + s.resends &&
           t.frames >= s.frames + s.resends;
  })) << run.host->Output();
  ASSERT_EQ(CountIn(run.host->Output(), "dropped"), 0) << "the trace is whole";
  const int taken = CountIn(DayLog(run), kResendLine);
  const int alr = CountAlr(run);
  EXPECT_EQ(alr + taken, s.frames + s.resends);
  EXPECT_GT(taken, 0) << DayLog(run);
  if (t.crossed == 0) {
    EXPECT_EQ(alr, 5) << DayLog(run) << sim.Output();
    EXPECT_EQ(t.acks, 5) << "one ACK for each stored event, none for a resend taken";
  } else {
    // A resend that crossed the ACK on the line is stored (its ACK then
    // answers the panel's next frame early, so the rule rests until the
    // line is silent, and panel-sim may be gone before the last ACK): only
    // what panel-sim sent can be held to.
    std::printf("%d resends crossed an ACK on this run: %d events of 5 frames\n", t.crossed, alr);
    EXPECT_GE(alr, 5);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return run.Calls().size() >= size_t(alr); }));
  EXPECT_EQ(run.Calls().size(), static_cast<size_t>(alr));
  EXPECT_NE(run.host->Output().find("not stored again"), std::string::npos) << run.host->Output();
}

}  // namespace
