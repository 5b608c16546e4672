// SPDX-License-Identifier: Apache-2.0
// A broken serial line: the device vanishing in the middle of a frame and
// coming back, and a flood of garbage before valid frames. The host keeps
// running, each frame gets its ACK, and each event is processed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>

#include "tests/reliability/fault_fixture.h"

namespace {

using reliability::AlarmFrame;
using reliability::CFaultHost;
using reliability::CHostSetup;
using reliability::CPanelEnd;
using reliability::ParseAlr;
using reliability::WaitUntil;
using testsupport::CScratchDir;

// Points `link` at `target`, atomically, as udev or panel-sim --pty do.
void Relink(const std::string& target, const std::string& link) {
  std::string temp = link + ".new";
  unlink(temp.c_str());
  ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
  ASSERT_EQ(rename(temp.c_str(), link.c_str()), 0);
}

// The texts of the .ALR files, each checked to be whole.
std::multiset<std::string> AlrTexts(CFaultHost& run) {
  std::multiset<std::string> texts;
  for (const std::string& name : run.EventFiles(".ALR")) {
    int key = 0;
    std::string text;
    EXPECT_TRUE(ParseAlr(run.dir.Read("LOG/" + name), &key, &text)) << name;
    texts.insert(text);
  }
  return texts;
}

TEST(LineFaults, DeviceVanishesMidFrameAndComesBack) {
  CScratchDir links;
  const std::string link = links.File("panel-line");
  CHostSetup setup;
  setup.device = link;
  setup.prepare = [&](CFaultHost& h) { Relink(h.panel->slave(), link); };
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  ASSERT_TRUE(run.panel->WaitQuiet(300, 60000));  // the greeting is through

  // Half of an alarm telegram, then the device goes away.
  ASSERT_TRUE(run.Exchange(AlarmFrame("Vorher"))) << run.host->Output();
  run.panel->Write(AlarmFrame("Halb").substr(0, 40));
  usleep(5000);
  run.panel->Close();
  ASSERT_GE(run.host->WaitForLine("the device is gone", 60000), 0) << run.host->Output();

  // The frame cut short is handed on with what came, as the panel sent it.
  ASSERT_TRUE(run.WaitCalls(2)) << run.host->Output();
  EXPECT_TRUE(run.Alive());

  // A new pseudo-terminal behind the same link: the host finds it again.
  run.panel = std::make_unique<CPanelEnd>();
  Relink(run.panel->slave(), link);
  ASSERT_GE(run.host->WaitForLine("the device is back", 60000), 0) << run.host->Output();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(run.Exchange(AlarmFrame("Nachher " + std::to_string(i)))) << run.host->Output();
  ASSERT_TRUE(run.WaitCalls(5));

  EXPECT_EQ(run.LinesWith("the device is gone"), 1) << run.host->Output();
  EXPECT_EQ(run.LinesWith("the device is back"), 1) << run.host->Output();
  std::multiset<std::string> texts = AlrTexts(run);
  EXPECT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts.count("VorherHalle 3OG Nord"), 1u);
  // The cut frame ended before its fields: an event with empty texts.
  EXPECT_EQ(texts.count(""), 1u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(texts.count("Nachher " + std::to_string(i) + "Halle 3OG Nord"), 1u);
  EXPECT_TRUE(run.Alive());
}

TEST(LineFaults, GarbageFloodThenValidFrames) {
  if (!testsupport::FakeTimeReachesTheHost())
    GTEST_SKIP() << "faked time does not reach an emulated host";
  // 1 MiB of random bytes holds some 4,000 STX, each a frame with a 20 ms
  // pause before it is handed on: faked time fifty times as fast keeps that
  // to seconds without changing what the loop does.
  CHostSetup setup;
  setup.env = testsupport::FakeTime("+0 x50");
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  ASSERT_TRUE(run.panel->WaitQuiet(300, 60000));

  std::mt19937 random(20260307);
  std::string garbage(1 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(random() & 0xFF);
  // The write returns once the host has taken all but the pty's buffer.
  run.panel->Write(garbage);
  ASSERT_TRUE(run.panel->WaitQuiet(1000, 120000)) << "the host still answers the flood";
  ASSERT_TRUE(run.Alive()) << run.host->Output();
  const size_t callsAfterFlood = run.Calls().size();

  // A gap of silence far longer than a frame's read time-out: whatever
  // frame the last STX of the garbage began has ended, and the loop waits
  // for a first byte again.
  usleep(500000);
  constexpr int kValid = 10;
  for (int i = 0; i < kValid; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "Flut %02d", i);
    ASSERT_TRUE(run.Exchange(AlarmFrame(text))) << "valid frame " << i << " got no ACK";
  }
  ASSERT_TRUE(run.WaitCalls(callsAfterFlood + kValid)) << run.host->Output();
  EXPECT_EQ(run.Calls().size(), callsAfterFlood + kValid);
  std::multiset<std::string> texts = AlrTexts(run);
  for (int i = 0; i < kValid; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "Flut %02dHalle 3OG Nord", i);
    EXPECT_EQ(texts.count(text), 1u) << text;
  }
  EXPECT_TRUE(run.Alive());
}

}  // namespace
