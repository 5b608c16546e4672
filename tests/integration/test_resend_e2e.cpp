// SPDX-License-Identifier: Apache-2.0
// A panel whose ACK comes late sends the frame again before the ACK reaches
// it: the real host and module against panel-sim on a pseudo-terminal, with
// an ACK time-out shorter than the plug-in's pause before its ACK.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CHostRun;

// No watchdog, so no poll ENQ; the day log on.
constexpr char kSettings[] =
    "[Config]\nEnqIntervalSec=1\nWriteToLog=1\n[WatchDog]\nWatchDogActive=0\n";

int CountAlr(CHostRun& run) {
  int n = 0;
  for (const std::string& name : run.dir.List("LOG"))
    if (name.size() > 4 && name.substr(name.size() - 4) == ".ALR") ++n;
  return n;
}

int CountInLog(CHostRun& run, const std::string& what) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char name[64];
  std::strftime(name, sizeof name, "LOG/ORVALDIX_%d%m.LOG", &t);
  const std::string log = run.dir.Read(name);
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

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

struct CResendRun {
  const char* legend;
  std::vector<std::string> script;   // panel-sim's steps, one frame each
  std::vector<std::string> options;  // more of panel-sim's options
  int events;                        // .ALR files and batch calls
  bool resent;                       // the panel sent frames again
};

const CResendRun kRuns[] = {
    {"five different frames, each waiting 15 ms for its ACK (the plug-in waits 20 ms before it): "
     "sent again and again, each stored once",
     {"1 alarm 11 Melder 1|Halle 1", "1 alarm 12 Melder 2|Halle 1", "1 alarm 13 Melder 3|Halle 1",
      "1 alarm 14 Melder 4|Halle 1", "1 alarm 15 Melder 5|Halle 1"},
     {"--ack-timeout", "15", "--resends", "1000"},
     5,
     true},
    {"the same frame twice with the default time-out: each ACK in time, two events",
     {"1 alarm 11 Melder 1|Halle 1", "1 alarm 11 Melder 1|Halle 1"},
     {},
     2,
     false},
};

TEST(ResendE2e, AFrameSentAgainBeforeItsLateAckIsNoNewEvent) {
  for (const CResendRun& r : kRuns) {
    SCOPED_TRACE(r.legend);
    testsupport::CScratchDir simDir;
    std::string script;
    for (const std::string& step : r.script) script += step + "\n";
    simDir.Write("script.txt", script);
    const std::string link = simDir.File("panel");
    std::vector<std::string> argv{testsupport::PanelSimPath(), "--pty",       link, "--script",
                                  simDir.File("script.txt"),   "--enq-every", "0",  "--quiet"};
    argv.insert(argv.end(), r.options.begin(), r.options.end());
    CChild sim(argv);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return simDir.Exists("panel"); }))
        << "waited for panel-sim's link; it said: " << sim.Output();
    testsupport::CHostOptions options;
    options.device = link;
    CHostRun run(kSettings, options);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();

    // panel-sim ends once its last frame is acknowledged.
    const int status = sim.Wait(180000);
    const CSummary s = SummaryOf(sim.Output());
    EXPECT_EQ(status, 0) << sim.Output();
    EXPECT_EQ(s.frames, static_cast<long long>(r.script.size())) << sim.Output();
    EXPECT_EQ(s.acks, s.frames) << "one ACK a frame\n" << sim.Output();
    EXPECT_EQ(s.never, 0) << sim.Output();
    EXPECT_EQ(s.resends > 0, r.resent) << sim.Output();
    // Every frame that came is accounted for: stored, or taken as a resend.
    const long long sent = s.frames + s.resends;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      return CountAlr(run) + CountInLog(run, "Resend: ") >= sent;
    })) << run.host->Output();
    EXPECT_EQ(CountAlr(run), r.events) << run.host->Output();
    EXPECT_EQ(CountInLog(run, "Resend: "), s.resends);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return run.Calls().size() >= r.script.size(); }));
    EXPECT_EQ(run.Calls().size(), static_cast<size_t>(r.events));
    const bool said = run.host->Output().find("not stored again") != std::string::npos;
    EXPECT_EQ(said, r.resent) << run.host->Output();
  }
}

}  // namespace
