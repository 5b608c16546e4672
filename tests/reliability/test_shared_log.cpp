// Two modules in one host share the working directory and so the LOG
// folder: frames that reach both at the same moment make both look for a
// free event file name in the same second. Each event must keep a file of
// its own, and each batch call must name the file of its own event.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/reliability/fault_fixture.h"

namespace {

using reliability::CPanelEnd;
using reliability::kAck;
using reliability::ParseAlr;
using reliability::WaitUntil;
using testsupport::Child;
using testsupport::ScratchDir;

TEST(SharedLogFolder, TwoModulesNeverOverwriteEachOthersEventFiles) {
  ScratchDir dir;
  dir.MakeDir("LOG");
  dir.MakeDir("mod");
  const std::vector<std::string> modules = {"ORVALDIX", "PANEL2"};
  std::vector<std::unique_ptr<CPanelEnd>> panels;
  std::vector<std::string> argv = {testsupport::HostPath(), "run", "--workdir", dir.path()};
  for (size_t m = 0; m < modules.size(); ++m) {
    const std::string& name = modules[m];
    std::filesystem::copy_file(testsupport::ModulePath(), dir.File("mod/" + name + ".so"));
    dir.Write(name + ".INI", "[Config]\nPort=COM" + std::to_string(m + 2) +
                                 "\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n");
    dir.Write(name + ".BAT", "#!/bin/sh\necho \"$1 $2 $3\" >> calls-" + name + ".txt\n", 0755);
    panels.push_back(std::make_unique<CPanelEnd>());
    argv.push_back("--port-map");
    argv.push_back("COM" + std::to_string(m + 2) + "=" + panels.back()->slave());
  }
  for (const std::string& name : modules) argv.push_back(dir.File("mod/" + name + ".so"));
  Child host(argv);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return host.Output().find("PANEL2: Waiting for incoming data") != std::string::npos &&
               host.Output().find("ORVALDIX: Waiting for incoming data") != std::string::npos;
      },
      15000))
      << host.Output();
  for (auto& p : panels) ASSERT_TRUE(p->WaitQuiet(300, 5000));

  // The same moment on both lines, again and again.
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    for (size_t m = 0; m < panels.size(); ++m)
      panels[m]->Write(reliability::AlarmFrame(modules[m].substr(0, 3) + std::to_string(i)));
    for (auto& p : panels) ASSERT_TRUE(p->WaitCount(kAck, static_cast<size_t>(i + 1), 5000)) << i;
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
        10000));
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

}  // namespace
