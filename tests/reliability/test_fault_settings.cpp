// SPDX-License-Identifier: Apache-2.0
// Broken settings files: one that cannot be read, a directory in its place,
// garbage, a huge one, and absurd numbers everywhere. The host keeps
// running, every frame gets its ACK, and the file keeps what it held.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "tests/reliability/file_faults.h"

namespace {

using reliability::AlarmFrame;
using reliability::AsNobody;
using reliability::CFaultHost;
using reliability::CHostSetup;
using reliability::Keys;
using reliability::ParseAlr;
using reliability::SendAlarms;
using reliability::WaitUntil;
using testsupport::Layout1Frame;
using testsupport::CScratchDir;

// ---- The settings file ----------------------------------------------------

std::string EveryKey(const std::string& value) {
  std::string text;
  std::string section;
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i) {
    const frame::CIntKey& k = frame::kIntKeys[i];
    if (section != k.section) {
      section = k.section;
      text += "[" + section + "]\n";
    }
    text += std::string(k.key) + "=" + value + "\n";
  }
  return text;
}

TEST(SettingsFaults, UnusableFileRunsOnBuiltInDefaults) {
  // Every number 0: one ENQ at start, a poll ENQ on every pass, no
  // suppression and ProtocolTyp 0 (nothing decoded, key 0).
  struct Case {
    const char* legend;
    bool asNobody;
    std::function<void(CFaultHost&)> prepare;
  } cases[] = {
      {"a directory in its place", false,
       [](CFaultHost& h) {
         unlink(h.dir.File("ORVALDIX.INI").c_str());
         h.dir.MakeDir("ORVALDIX.INI");
       }},
      {"a file the host's user may not read", true,
       [](CFaultHost& h) { chmod(h.dir.File("ORVALDIX.INI").c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    CHostSetup setup;
    setup.settings = "[Config]\nDefaultAlarmKey=1234\n";
    if (c.asNobody)
      AsNobody(&setup, {"ORVALDIX.INI"}, c.prepare);
    else
      setup.prepare = c.prepare;
    CFaultHost run(setup);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    EXPECT_EQ(run.LinesWith("cannot use settings file"), 1) << run.host->Output();
    SendAlarms(run, 3);
    EXPECT_EQ(Keys(run), (std::vector<std::string>{"0", "0", "0"}));
    EXPECT_GE(run.panel->Count(0x05), 2u) << "polls on every pass";
    EXPECT_EQ(run.EventFiles(".ALR").size(), 3u);
    EXPECT_TRUE(run.Alive());
    if (c.asNobody) {
      EXPECT_EQ(run.dir.Read("ORVALDIX.INI"), "[Config]\nDefaultAlarmKey=1234\n");
    }
  }
}

TEST(SettingsFaults, GarbageFileKeepsItsBytesAndGetsTheDefaults) {
  std::mt19937 random(7);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(random() % 255 + 1);  // no NUL
  CHostSetup setup;
  setup.settings = garbage;
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  SendAlarms(run, 2);
  EXPECT_EQ(Keys(run), (std::vector<std::string>{"8000", "8000"}));
  std::string after = run.dir.Read("ORVALDIX.INI");
  EXPECT_EQ(after.compare(0, garbage.size(), garbage), 0) << "the garbage is kept as it was";
  EXPECT_NE(after.find("\n[WatchDog]\nWatchDogActive=1"), std::string::npos);
  EXPECT_TRUE(run.Alive());
}

TEST(SettingsFaults, HugeFileIsReadAndKept) {
  // 10 MiB of comments and then the settings.
  std::string huge;
  const std::string comment = "; a comment line of the kind that makes a file grow unnoticed\n";
  while (huge.size() < (10u << 20)) huge += comment;
  huge += "[Config]\nDefaultAlarmKey=4321\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n";
  CHostSetup setup;
  setup.settings = huge;
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp(120000)) << run.host->Output();
  SendAlarms(run, 2);
  EXPECT_EQ(Keys(run), (std::vector<std::string>{"4321", "4321"}));
  std::string after = run.dir.Read("ORVALDIX.INI");
  EXPECT_EQ(after.compare(0, huge.size() - 80, huge, 0, huge.size() - 80), 0);
  EXPECT_NE(after.find("[Offset]\nAddOffsetForEventType=0"), std::string::npos);
  EXPECT_TRUE(run.Alive());
}

TEST(SettingsFaults, AbsurdNumbersEverywhere) {
  struct Case {
    const char* legend;
    const char* value;
  } cases[] = {
      {"the largest 32-bit number", "2147483647"},
      {"the smallest 32-bit number", "-2147483648"},
      {"minus one", "-1"},
      {"past the 32-bit range", "99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    CHostSetup setup;
    // A kjarun.cmd that records its calls: the watchdog may well raise its
    // alarm with such numbers.
    setup.settings = EveryKey(c.value);
    setup.prepare = [](CFaultHost& h) {
      h.dir.Write("kjarun.cmd", "#!/bin/sh\necho \"$1\" >> kjarun.txt\n", 0755);
    };
    CFaultHost run(setup);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    // Every switch is on, so only byte 11 = 1 gets an event through.
    std::string frame = Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", "OG Nord", 1);
    SendAlarms(run, 3, frame);
    // A placing setting that leaves the telegram is named, with what is used.
    EXPECT_GE(run.LinesWith("Setting Len1="), 1) << run.host->Output();
    usleep(1500000);  // a watchdog tick or more with these numbers
    EXPECT_TRUE(run.Alive()) << run.host->Output();
    SendAlarms(run, 1, frame);
    EXPECT_EQ(run.Calls().size(), 4u);
  }
}

}  // namespace
