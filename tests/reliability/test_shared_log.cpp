// SPDX-License-Identifier: Apache-2.0
// Two modules in one host share the working directory and so the LOG
// folder: frames that reach both at the same moment make both look for a
// free event file name in the same second. Each event must keep a file of
// its own, and each batch call must name the file of its own event.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/reliability/fault_fixture.h"

namespace {

using reliability::CPanelEnd;
using reliability::kAck;
using reliability::ParseAlr;
using reliability::WaitUntil;
using testsupport::CChild;
using testsupport::CScratchDir;

// Modules (by default two, ORVALDIX and PANEL2) in one host on one working
// directory, each on a line of its own and with a batch file that records
// its calls in calls-<module>.txt; with `iniMode` the second writes its
// messages in INI mode. The host gets `env`. Start() returns once every line
// is up and quiet.
struct CTwoModules {
  CScratchDir dir;
  std::vector<std::string> modules = {"ORVALDIX", "PANEL2"};
  std::map<std::string, std::string> env;
  std::vector<std::unique_ptr<CPanelEnd>> panels;
  std::unique_ptr<CChild> host;

  bool Start(bool iniMode) {
    dir.MakeDir("LOG");
    dir.MakeDir("mod");
    std::vector<std::string> argv = {testsupport::HostPath(), "run", "--workdir", dir.path()};
    for (size_t m = 0; m < modules.size(); ++m) {
      const std::string& name = modules[m];
      std::filesystem::copy_file(testsupport::ModulePath(), dir.File("mod/" + name + ".so"));
      std::string ini = "[Config]\nPort=COM" + std::to_string(m + 2) + "\nEnqIntervalSec=1\n";
      if (iniMode) ini += "WriteMsgToIni=" + std::to_string(m) + "\n";
      dir.Write(name + ".INI", ini + "[WatchDog]\nWatchDogActive=0\n");
      dir.Write(name + ".BAT", "#!/bin/sh\necho \"$1 $2 $3\" >> calls-" + name + ".txt\n", 0755);
      panels.push_back(std::make_unique<CPanelEnd>());
      argv.push_back("--port-map");
      argv.push_back("COM" + std::to_string(m + 2) + "=" + panels.back()->slave());
    }
    for (const std::string& name : modules) argv.push_back(dir.File("mod/" + name + ".so"));
    host = std::make_unique<CChild>(argv, "", env);
    bool up = WaitUntil(
        [&] {
          const std::string out = host->Output();
          return std::all_of(modules.begin(), modules.end(), [&](const std::string& name) {
            return out.find(name + ": Waiting for incoming data") != std::string::npos;
          });
        },
        60000);
    for (auto& p : panels) up = up && p->WaitQuiet(300, 60000);
    return up;
  }
};

TEST(SharedLogFolder, TwoModulesNeverOverwriteEachOthersEventFiles) {
  CTwoModules two;
  ASSERT_TRUE(two.Start(false)) << two.host->Output();
  CScratchDir& dir = two.dir;
  const std::vector<std::string>& modules = two.modules;
  std::vector<std::unique_ptr<CPanelEnd>>& panels = two.panels;

  // The same moment on both lines, again and again.
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    for (size_t m = 0; m < panels.size(); ++m)
      panels[m]->Write(reliability::AlarmFrame(modules[m].substr(0, 3) + std::to_string(i)));
    for (auto& p : panels) ASSERT_TRUE(p->WaitCount(kAck, static_cast<size_t>(i + 1), 60000)) << i;
  }

  std::map<std::string, std::string> texts;  // .ALR path -> its text
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("LOG"))) {
    if (e.path().extension() != ".ALR") continue;
    ++files;
    int key = 0;
    std::string text;
    EXPECT_TRUE(ParseAlr(dir.Read("LOG/" + e.path().filename().string()), &key, &text)) << e.path();
  }
  EXPECT_EQ(files, 2 * kRounds) << "an event file was overwritten by the other module's";

  // Each module's batch calls name .MSG files that hold that module's texts.
  for (const std::string& name : modules) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::string calls = dir.Read("calls-" + name + ".txt");
          return std::count(calls.begin(), calls.end(), '\n') >= kRounds;
        },
        60000));
    std::string calls = dir.Read("calls-" + name + ".txt");
    size_t begin = 0;
    for (size_t nl; (nl = calls.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      std::string line = calls.substr(begin, nl - begin);
      size_t a = line.find(' '), b = line.find(' ', a + 1);
      std::string path = line.substr(a + 1, b - a - 1);  // ./LOG/XXXXXXXX.MSG
      std::string msg = dir.Read(path.substr(2));
      EXPECT_EQ(msg.rfind(name.substr(0, 3), 0), 0u)
          << name << "'s call names " << path << " holding [" << msg << "]";
    }
  }
}

// Reads "key path hex" lines of a batch file's record.
std::vector<std::vector<std::string>> CallWords(const std::string& text) {
  std::vector<std::vector<std::string>> calls;
  size_t begin = 0;
  for (size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    std::vector<std::string> words;
    std::string line = text.substr(begin, nl - begin);
    size_t from = 0;
    for (size_t sp; (sp = line.find(' ', from)) != std::string::npos; from = sp + 1)
      words.push_back(line.substr(from, sp - from));
    words.push_back(line.substr(from));
    calls.push_back(words);
  }
  return calls;
}

// Many modules of one host (threads of one process) storing events in one
// LOG at the same moment, again and again, with files of another writer
// planted at names the modules will come to, in both ways of making the new
// files: every event keeps both its files, whole and of its own event; no
// planted file is replaced; no temporary file is left; every batch call
// names its own event's file.
TEST(SharedLogFolder, EightModulesAtOnceLoseAndOverwriteNothing) {
  struct Case {
    const char* legend;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"files without a name where the file system has them", {}},
      {"temporary names (as without them)", {{"ORVALDIX_NAMED_TEMPS", "1"}}},
  };
  constexpr int kModules = 8, kRounds = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    CTwoModules eight;
    eight.modules = {"ORVALDIX"};
    for (int m = 2; m <= kModules; ++m) eight.modules.push_back("PANEL" + std::to_string(m));
    eight.env = c.env;
    // Another writer's files ahead of the clock, where the names run.
    const long long now = static_cast<long long>(std::time(nullptr));
    std::vector<std::string> planted;
    for (long long s = now + 3; s < now + 40; s += 3) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08llX", s & 0xFFFFFFFFLL);
      planted.push_back(std::string("LOG/") + hex + ".ALR");
    }
    eight.dir.MakeDir("LOG");
    for (const std::string& name : planted) eight.dir.Write(name, "another writer's\n");
    ASSERT_TRUE(eight.Start(false)) << eight.host->Output();
    CScratchDir& dir = eight.dir;
    for (int i = 0; i < kRounds; ++i) {
      for (size_t m = 0; m < eight.panels.size(); ++m)
        eight.panels[m]->Write(
            reliability::AlarmFrame("M" + std::to_string(m) + "E" + std::to_string(i)));
      for (auto& p : eight.panels)
        ASSERT_TRUE(p->WaitCount(kAck, static_cast<size_t>(i + 1), 60000)) << i;
    }
    for (const std::string& name : planted)
      EXPECT_EQ(dir.Read(name), "another writer's\n") << name << " was replaced";
    std::set<std::string> texts;
    for (const std::string& name : dir.List("LOG")) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << "a temporary file was left: " << name;
      if (name.size() != 12 || name.substr(8) != ".ALR") continue;
      const std::string alr = dir.Read("LOG/" + name);
      if (alr == "another writer's\n") continue;
      int key = 0;
      std::string text;
      ASSERT_TRUE(ParseAlr(alr, &key, &text)) << name << " is cut: [" << alr << "]";
      EXPECT_EQ(dir.Read("LOG/" + name.substr(0, 8) + ".MSG").rfind(text + "\n", 0), 0u)
          << name << " and its .MSG are of different events, or the .MSG is cut";
      texts.insert(text.substr(0, text.find("Halle")));
    }
    EXPECT_EQ(texts.size(), static_cast<size_t>(kModules * kRounds))
        << "an event is lost, or stored twice";
    for (size_t m = 0; m < eight.modules.size(); ++m) {
      const std::string calls = "calls-" + eight.modules[m] + ".txt";
      ASSERT_TRUE(WaitUntil([&] { return CallWords(dir.Read(calls)).size() >= kRounds; }, 60000))
          << calls;
      for (const std::vector<std::string>& call : CallWords(dir.Read(calls))) {
        ASSERT_EQ(call.size(), 3u);
        EXPECT_EQ(dir.Read(call[1].substr(2)).rfind("M" + std::to_string(m) + "E", 0), 0u)
            << eight.modules[m] << "'s call names " << call[1];
      }
    }
  }
}

// One module in file mode and one in INI mode on one LOG folder: each event
// has its files under one name, and each batch call names its own event's
// file (the .MSG in file mode, the .ALR in INI mode).
TEST(SharedLogFolder, AFileModeAndAnIniModeModuleEachNameTheirOwnFiles) {
  CTwoModules two;
  ASSERT_TRUE(two.Start(true)) << two.host->Output();
  CScratchDir& dir = two.dir;
  const std::vector<std::string>& modules = two.modules;
  std::vector<std::unique_ptr<CPanelEnd>>& panels = two.panels;

  constexpr int kEvents = 30;
  for (int i = 0; i < kEvents; ++i) {
    for (size_t m = 0; m < panels.size(); ++m)
      panels[m]->Write(reliability::AlarmFrame(modules[m].substr(0, 3) + std::to_string(i)));
    for (auto& p : panels) ASSERT_TRUE(p->WaitCount(kAck, static_cast<size_t>(i + 1), 60000)) << i;
  }
  for (size_t m = 0; m < modules.size(); ++m) {
    const std::string& name = modules[m];
    SCOPED_TRACE(name);
    ASSERT_TRUE(WaitUntil(
        [&] { return CallWords(dir.Read("calls-" + name + ".txt")).size() >= kEvents; }, 60000));
    std::set<std::string> seen;
    for (const std::vector<std::string>& call : CallWords(dir.Read("calls-" + name + ".txt"))) {
      ASSERT_EQ(call.size(), 3u);
      const std::string& path = call[1];  // ./LOG/XXXXXXXX.MSG or .ALR
      ASSERT_EQ(path.size(), 18u) << path;
      std::string hex = path.substr(6, 8);
      EXPECT_TRUE(seen.insert(hex).second) << "two calls name " << hex;
      int key = 0;
      std::string text;
      ASSERT_TRUE(ParseAlr(dir.Read("LOG/" + hex + ".ALR"), &key, &text)) << hex;
      EXPECT_EQ(text.rfind(name.substr(0, 3), 0), 0u)
          << name << "'s call names " << hex << ".ALR, which holds [" << text << "]";
      if (m == 0) {
        EXPECT_EQ(path, "./LOG/" + hex + ".MSG");
        EXPECT_EQ(call[2], hex) << "the .MSG's name is the .ALR's";
        EXPECT_EQ(dir.Read("LOG/" + hex + ".MSG").rfind(text + "\n", 0), 0u)
            << hex << ".MSG is of another event than its .ALR";
      } else {
        EXPECT_EQ(path, "./LOG/" + hex + ".ALR");
        EXPECT_EQ(call[2], "");
      }
    }
  }
}

// Two hosts on one working folder, each with its own line and run folder
// (a second site instance started by mistake, or a test bench beside the
// real one): every acknowledged frame of either has its .ALR.
TEST(SharedLogFolder, TwoHostsOnOneWorkingFolderKeepEveryEvent) {
  CScratchDir dir;
  dir.MakeDir("LOG");
  dir.Write("ORVALDIX.INI", "[Config]\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n");
  dir.Write("ORVALDIX.BAT", "#!/bin/sh\necho \"$1 $2 $3\" >> calls.txt\n", 0755);
  std::vector<std::unique_ptr<CPanelEnd>> panels;
  std::vector<std::unique_ptr<CScratchDir>> runDirs;
  std::vector<std::unique_ptr<CChild>> hosts;
  for (int h = 0; h < 2; ++h) {
    panels.push_back(std::make_unique<CPanelEnd>());
    runDirs.push_back(std::make_unique<CScratchDir>());
    hosts.push_back(std::make_unique<CChild>(
        std::vector<std::string>{testsupport::HostPath(), "run", "--workdir", dir.path(),
                                 "--run-dir", runDirs.back()->path(), "--port-map",
                                 "COM2=" + panels.back()->slave(), testsupport::ModulePath()}));
  }
  for (auto& host : hosts)
    ASSERT_TRUE(WaitUntil(
        [&] { return host->Output().find("Waiting for incoming data") != std::string::npos; },
        60000))
        << host->Output();
  for (auto& p : panels) ASSERT_TRUE(p->WaitQuiet(300, 60000));

  constexpr int kFrames = 150;
  for (int i = 0; i < kFrames; ++i) {
    for (int h = 0; h < 2; ++h)
      panels[h]->Write(reliability::AlarmFrame(std::string(1, 'A' + h) + std::to_string(i)));
    for (auto& p : panels) ASSERT_TRUE(p->WaitCount(kAck, static_cast<size_t>(i + 1), 60000)) << i;
  }
  size_t acks = panels[0]->Count(kAck) + panels[1]->Count(kAck);
  EXPECT_EQ(acks, 2u * kFrames);

  std::set<std::string> texts;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("LOG"))) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "a temporary file was left: " << name;
    if (e.path().extension() != ".ALR") continue;
    ++files;
    int key = 0;
    std::string text;
    EXPECT_TRUE(ParseAlr(dir.Read("LOG/" + name), &key, &text)) << name;
    texts.insert(text.substr(0, text.find("Halle")));
  }
  EXPECT_EQ(files, 2 * kFrames) << "an event's file was lost to the other host";
  EXPECT_EQ(texts.size(), 2u * kFrames) << "each frame's own text in a file of its own";
  ASSERT_TRUE(
      WaitUntil([&] { return CallWords(dir.Read("calls.txt")).size() >= 2u * kFrames; }, 60000));
  for (const std::vector<std::string>& call : CallWords(dir.Read("calls.txt"))) {
    ASSERT_EQ(call.size(), 3u);
    EXPECT_NE(dir.Read(call[1].substr(2)).find("[Messages]"), std::string::npos) << call[1];
  }
}

}  // namespace
