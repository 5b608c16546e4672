// SPDX-License-Identifier: Apache-2.0
// The host killed with SIGKILL while it writes its settings at start and
// while it processes events, and started again each time: every file it
// wrote is whole (the settings file, the kjamsg files, the event files), no
// event whose frame was acknowledged is missing, and the restarted host
// serves the panel as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "frame/settings.h"
#include "tests/reliability/fault_fixture.h"

namespace {

using reliability::CFaultHost;
using reliability::CHostSetup;
using reliability::ParseAlr;
using testsupport::Layout1Frame;

// INI mode with all three message files, the key from the group number, so
// that each event rewrites an entry of its own.
constexpr char kSettings[] =
    "[Config]\nWriteMsgToIni=1\nWrite2ndMsgToIni=1\nUseMGrpAsAlarmKey=1\nEnqIntervalSec=1\n"
    "WriteDebugToLog=1\n[WatchDog]\nWatchDogActive=0\n";

// "-123" or "45": an optional minus, then at least one digit.
bool IsNumber(const std::string& s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// KEY="TEXT": a number, '=', a text without quotes between two quotes.
bool IsEntry(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos || !IsNumber(line.substr(0, eq))) return false;
  std::string value = line.substr(eq + 1);
  return value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
         value.find('"', 1) == value.size() - 1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A message file: "[Messages]" and then only KEY="TEXT" lines, each key once.
void ExpectWholeMessageFile(const std::string& name, const std::string& text) {
  SCOPED_TRACE(name);
  if (text.empty()) return;  // not written yet
  ASSERT_EQ(text.back(), '\n') << "cut off: [" << text << "]";
  std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[Messages]");
  std::set<std::string> keys;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(IsEntry(lines[i])) << "line " << i << ": [" << lines[i] << "]";
    EXPECT_TRUE(keys.insert(lines[i].substr(0, lines[i].find('='))).second) << lines[i];
  }
}

// The settings file: each integer key once, in its section, with a number.
void ExpectWholeSettings(const std::string& text) {
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n') << "cut off: [" << text << "]";
  std::map<std::string, int> seen;
  std::string section;
  for (const std::string& line : Lines(text)) {
    if (line.empty()) continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << "[" << line << "]";
    EXPECT_TRUE(IsNumber(line.substr(eq + 1))) << "[" << line << "]";
    ++seen[section + "." + line.substr(0, eq)];
  }
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i) {
    std::string name = std::string(frame::kIntKeys[i].section) + "." + frame::kIntKeys[i].key;
    EXPECT_EQ(seen[name], 1) << name;
  }
}

// Sends alarm frames one after another (each waiting a little for its ACK)
// until stopped, a new group number each time.
class CSender {
 public:
  explicit CSender(CFaultHost* run) : run_(run), thread_([this] { Loop(); }) {}
  ~CSender() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    for (int n = 0; !stop_; ++n) {
      uint8_t group = static_cast<uint8_t>(((n % 100) / 10) << 4 | (n % 10));
      run_->Exchange(Layout1Frame(0x01, group, "Melder " + std::to_string(n), "Halle 3", "OG"),
                     300);
    }
  }
  CFaultHost* run_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(KillFaults, SigkillDuringStartAndEventOutputLeavesWholeFiles) {
  CHostSetup setup;
  setup.settings = "";  // the first start writes every key into an empty file
  CFaultHost run(setup);
  std::mt19937 random(42);

  // Killed while LoadSettings fills the empty file, at several moments.
  for (int delayMs : {2, 5, 10, 20}) {
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    kill(run.host->pid(), SIGKILL);
    run.host->Wait(60000);
    std::string text = run.dir.Read("ORVALDIX.INI");
    // Whatever came so far is whole lines of the form key=number.
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n') << "after " << delayMs << " ms: [" << text << "]";
    }
    run.Start();
  }
  ASSERT_TRUE(run.WaitLinkUp()) << run.Tail();
  ExpectWholeSettings(run.dir.Read("ORVALDIX.INI"));
  run.dir.Write("ORVALDIX.INI", std::string(kSettings));
  run.host->Stop(SIGKILL);
  run.Start();
  ASSERT_TRUE(run.WaitLinkUp()) << run.Tail();

  // Killed while events are processed.
  size_t acks = 0;
  for (int cycle = 0; cycle < 6; ++cycle) {
    ASSERT_TRUE(run.panel->WaitQuiet(100, 60000));
    size_t acksBefore = run.panel->Count(reliability::kAck);
    {
      CSender sender(&run);
      usleep(static_cast<useconds_t>(100000 + random() % 400000));
      kill(run.host->pid(), SIGKILL);
      run.host->Wait(60000);
    }
    acks += run.panel->Count(reliability::kAck) - acksBefore;
    run.Start();
    ASSERT_TRUE(run.WaitLinkUp()) << run.Tail();
  }
  ASSERT_GT(acks, 20u) << "the frames flowed between the kills";

  // Every acknowledged frame has its whole event file; at most the frame in
  // flight at each kill has one without an ACK.
  size_t whole = 0;
  for (const std::string& name : run.EventFiles(".ALR")) {
    int key = 0;
    std::string text;
    EXPECT_TRUE(ParseAlr(run.dir.Read("LOG/" + name), &key, &text))
        << name << ": [" << run.dir.Read("LOG/" + name) << "]";
    ++whole;
  }
  EXPECT_GE(whole, acks);
  EXPECT_LE(whole, acks + 6);
  for (const char* file : {"kjamsg.ini", "kjamsg1.ini", "kjamsg2.ini"})
    ExpectWholeMessageFile(file, run.dir.Read(file));
  ExpectWholeSettings(run.dir.Read("ORVALDIX.INI"));

  // The restarted host serves the panel as before.
  size_t before = run.EventFiles(".ALR").size();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(run.Exchange(Layout1Frame(0x01, 0x42, "Danach", "Halle 3", "OG"))) << run.Tail();
  EXPECT_EQ(run.EventFiles(".ALR").size(), before + 3);
  EXPECT_NE(run.dir.Read("kjamsg.ini").find("7042=\"DanachHalle 3OG\""), std::string::npos);
  EXPECT_TRUE(run.Alive());
}

}  // namespace
