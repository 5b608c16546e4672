// SPDX-License-Identifier: Apache-2.0
// The Win32 platform layer itself: the workers' stack, the event, the
// module's own file, the Windows directory, and INI saves that take turns
// under the file's lock while each replaces the file.
#include <gtest/gtest.h>
#include <windows.h>
#undef CreateEvent

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini_file.h"
#include "platform/platform.h"
#include "tests/support/support.h"

namespace {

struct CStackProbe {
  std::atomic<bool> done{false};
  ULONG_PTR low = 0, high = 0;
  platform::Event* event = nullptr;
};

TEST(Threads, AWorkerGetsA128KiBStackAndRunsAtOnce) {
  CStackProbe probe;
  probe.event = platform::CreateEvent();
  ASSERT_NE(probe.event, nullptr);
  ASSERT_TRUE(platform::StartThread(
      [](void* raw) {
        auto* p = static_cast<CStackProbe*>(raw);
        GetCurrentThreadStackLimits(&p->low, &p->high);
        p->done = true;
        testsupport::SignalEvent(p->event);
      },
      &probe));
  platform::WaitForEvent(probe.event);  // manual reset: returns for a signalled event
  platform::WaitForEvent(probe.event);
  ASSERT_TRUE(probe.done.load());
  // Wine gives every thread at least 1 MiB whatever it is asked for; the
  // system itself reserves what the flag asks.
  bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  if (wine)
    EXPECT_GE(probe.high - probe.low, platform::kWorkerStackSize);
  else
    EXPECT_EQ(probe.high - probe.low, platform::kWorkerStackSize)
        << "the size is the stack's reservation, not only its first commit";
}

TEST(Module, ThisProgramsOwnFileAndATooSmallBuffer) {
  char path[MAX_PATH];
  size_t n = platform::ModuleFilePath(path, sizeof path);
  ASSERT_GT(n, 0u);
  std::string text(path, n);
  EXPECT_NE(text.find("test_platform_win32.exe"), std::string::npos) << text;
  char small[8];
  EXPECT_EQ(platform::ModuleFilePath(small, sizeof small), 7u) << "cut, and terminated";
  EXPECT_EQ(std::string(small), text.substr(0, 7));
}

TEST(Files, ExistenceAndTheWindowsDirectory) {
  testsupport::CScratchDir dir;
  dir.Write("a.txt", "x");
  EXPECT_TRUE(testsupport::FileExists(dir.File("a.txt").c_str()));
  EXPECT_TRUE(testsupport::FileExists((dir.path() + "\\A.TXT").c_str())) << "case does not count";
  EXPECT_FALSE(testsupport::FileExists(dir.File("b.txt").c_str()));

  char folder[MAX_PATH];
  _putenv_s("ZODIVEV_WINDOWS_DIR", "");
  platform::WindowsDirectory(folder, sizeof folder);
  char system[MAX_PATH];
  GetWindowsDirectoryA(system, sizeof system);
  EXPECT_EQ(std::string(folder), std::string(system));
  _putenv_s("ZODIVEV_WINDOWS_DIR", dir.path().c_str());
  platform::WindowsDirectory(folder, sizeof folder);
  EXPECT_EQ(std::string(folder), dir.path());
  EXPECT_TRUE(platform::WriteProfileEntry("Messages", "12", "\"Brand\"", "kjamsg.ini"));
  EXPECT_EQ(dir.Read("kjamsg.ini"), "[Messages]\r\n12=\"Brand\"\r\n");
  _putenv_s("ZODIVEV_WINDOWS_DIR", "");
}

TEST(IniFile, WritersTakeTurnsAndNoKeyIsLost) {
  testsupport::CScratchDir dir;
  std::string path = dir.File("T.INI");
  dir.Write("T.INI", "; kept\r\n[Config]\r\nPort=COM2\r\n");
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string error;
        if (!platform::UpdateIniFile(path.c_str(), "Config",
                                     "K" + std::to_string(t) + "_" + std::to_string(k),
                                     std::to_string(k), &error))
          if (failures++ == 0) ADD_FAILURE() << error;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  std::string text;
  std::string error;
  ASSERT_TRUE(platform::ReadIniFile(path.c_str(), false, &text, &error)) << error;
  EXPECT_EQ(text.rfind("; kept\r\n[Config]\r\nPort=COM2\r\n", 0), 0u) << "other bytes stay:\n"
                                                                      << text;
  platform::CIniText ini(text);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      std::string value;
      std::string key = "K" + std::to_string(t) + "_" + std::to_string(k);
      EXPECT_TRUE(ini.Get("Config", key, &value) && value == std::to_string(k)) << key;
    }
  }
  EXPECT_FALSE(dir.Exists("T.INI.tmp")) << "no temporary file left";
}

TEST(IniFile, FailuresNameTheFileAndTheReason) {
  testsupport::CScratchDir dir;
  dir.MakeDir("D.INI");
  std::string text, error;
  int code = 0;
  EXPECT_FALSE(platform::ReadIniFile(dir.File("D.INI").c_str(), true, &text, &error, &code));
  EXPECT_EQ(code, EISDIR);
  EXPECT_NE(error.find("D.INI"), std::string::npos) << error;
  EXPECT_FALSE(
      platform::UpdateIniFile(dir.File("D.INI").c_str(), "Config", "A", "1", &error, &code));
  EXPECT_EQ(code, EISDIR);
  EXPECT_FALSE(
      platform::ReadIniFile(dir.File("missing/M.INI").c_str(), true, &text, &error, &code));
  EXPECT_EQ(code, ENOENT) << error;
  // A read-only file is left as it is, as its owner asked.
  dir.Write("R.INI", "[Config]\r\nA=1\r\n", 0444);
  EXPECT_FALSE(
      platform::UpdateIniFile(dir.File("R.INI").c_str(), "Config", "A", "2", &error, &code));
  EXPECT_EQ(code, EACCES);
  EXPECT_NE(error.find("R.INI"), std::string::npos) << error;
  EXPECT_EQ(dir.Read("R.INI"), "[Config]\r\nA=1\r\n");
  // A missing file is made when asked for, and read as empty.
  EXPECT_TRUE(platform::ReadIniFile(dir.File("N.INI").c_str(), true, &text, &error)) << error;
  EXPECT_TRUE(dir.Exists("N.INI"));
  EXPECT_EQ(text, "");
}

}  // namespace
