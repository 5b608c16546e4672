// CProcess on Windows: real children started by CreateProcessA, the test
// program itself as a child that sleeps or ends with a given code, and a
// batch file run by the command interpreter.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "process/CProcess.h"
#include "tests/support/support.h"

namespace {

bool WaitUntil(const std::function<bool()>& condition, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// This program's own path, quoted, for a command line that runs it again.
std::string Self() {
  char path[MAX_PATH * 2];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return "\"" + std::string(path, n) + "\"";
}

// A process by its id: alive until it has ended.
bool Alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

void KillById(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return;
  TerminateProcess(h, 9);
  WaitForSingleObject(h, 5000);
  CloseHandle(h);
}

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (DWORD pid : strays_) KillById(pid);
  }
  // A child that sleeps until it is ended; its id (killed at tear-down).
  DWORD StartSleeper(CProcess* p) {
    EXPECT_EQ(p->Run(1, 1), 1);
    DWORD pid = p->ProcessHandle() != nullptr ? GetProcessId(p->ProcessHandle()) : 0;
    if (pid != 0) strays_.push_back(pid);
    return pid;
  }
  std::vector<DWORD> strays_;
};

std::string SleeperLine() { return Self() + " --child-sleep"; }
std::string ExitLine(int code) { return Self() + " --child-exit " + std::to_string(code); }

TEST_F(ProcessTest, ExitCodeOfAnEndedChild) {
  struct {
    const char* legend;
    int code;
  } cases[] = {
      {"exit code 0", 0}, {"exit code 3", 3}, {"exit code 258, just below STILL_ACTIVE", 258}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    std::string line = ExitLine(c.code);
    CProcess p(line.data());
    ASSERT_EQ(p.Run(1, 1), 1);
    EXPECT_TRUE(WaitUntil([&] { return p.IsRunning() == 0; }));
    EXPECT_EQ(p.ExitCode(), c.code);
    EXPECT_EQ(p.ProcessHandle(), nullptr) << "an ended child's handles are released";
    EXPECT_EQ(p.IsRunning(), 0) << "and it is not asked again";
    EXPECT_EQ(p.ExitCode(), c.code);
  }
}

TEST_F(ProcessTest, AChildThatEndsWith259IsTakenForARunningOne) {
  std::string line = ExitLine(259);
  CProcess p(line.data());
  ASSERT_EQ(p.Run(1, 1), 1);
  DWORD pid = GetProcessId(p.ProcessHandle());
  ASSERT_TRUE(WaitUntil([&] { return !Alive(pid); }));
  EXPECT_EQ(p.IsRunning(), 1);
  EXPECT_EQ(p.ExitCode(), static_cast<int>(platform::kStillActive));
  EXPECT_NE(p.ProcessHandle(), nullptr) << "the handles stay while it seems to run";
  p.Detach();
}

TEST_F(ProcessTest, RunningChildReadsAsStillActiveUntilKilled) {
  std::string line = SleeperLine();
  CProcess p(line.data());
  DWORD pid = StartSleeper(&p);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(p.IsRunning(), 1);
  EXPECT_EQ(p.ExitCode(), static_cast<int>(platform::kStillActive));
  p.Kill();
  EXPECT_EQ(p.ExitCode(), 0);
  EXPECT_EQ(p.ProcessHandle(), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); })) << "Kill ends the child";
  EXPECT_EQ(p.IsRunning(), 0);
}

TEST_F(ProcessTest, DetachThenDestructorLeavesTheChildRunning) {
  DWORD pid;
  {
    std::string line = SleeperLine();
    CProcess p(line.data());
    pid = StartSleeper(&p);
    p.Detach();
    EXPECT_EQ(p.IsRunning(), 0);
    EXPECT_EQ(p.ExitCode(), 0);
    EXPECT_EQ(p.ProcessHandle(), nullptr);
  }
  // A kill by the destructor would show within milliseconds.
  Sleep(200);
  EXPECT_TRUE(Alive(pid));
}

TEST_F(ProcessTest, DestructorKillsAChildThatStillRuns) {
  DWORD pid;
  {
    std::string line = SleeperLine();
    CProcess p(line.data());
    pid = StartSleeper(&p);
  }
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }));
}

TEST_F(ProcessTest, KillOfAnEndedChildKeepsItsExitCode) {
  std::string line = ExitLine(7);
  CProcess p(line.data());
  ASSERT_EQ(p.Run(1, 1), 1);
  DWORD pid = GetProcessId(p.ProcessHandle());
  ASSERT_TRUE(WaitUntil([&] { return !Alive(pid); }));
  p.Kill();
  EXPECT_EQ(p.ExitCode(), 7);
  EXPECT_EQ(p.ProcessHandle(), nullptr);
}

TEST_F(ProcessTest, NothingStartsWithoutATextOrAProgram) {
  CProcess none(nullptr);
  EXPECT_EQ(none.Run(1, 1), 0);
  EXPECT_EQ(none.IsRunning(), 0);
  none.Kill();
  char missing[] = "no-such-program-here.exe 1 2";
  CProcess p(missing);
  EXPECT_EQ(p.Run(1, 1), 0);
  EXPECT_EQ(p.ProcessHandle(), nullptr);
  EXPECT_EQ(p.IsRunning(), 0);
}

TEST_F(ProcessTest, ABatchFileRunsThroughTheCommandInterpreterWithItsArguments) {
  testsupport::ScratchDir dir;
  // The batch file is found in the working directory, as the plug-in names
  // its <module>.BAT without a folder.
  dir.Write("REC.BAT",
            "@echo off\r\necho [%1] [%2] [%3]> args.tmp\r\nmove /y args.tmp args.out > NUL\r\n");
  char saved[MAX_PATH];
  GetCurrentDirectoryA(sizeof saved, saved);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.path().c_str()));
  {
    char line[] = "REC.BAT -42 .\\LOG\\6567A1B2.MSG 6567A1B2";
    CProcess p(line);
    EXPECT_EQ(p.Run(1, 1), 1);
    EXPECT_TRUE(WaitUntil([&] { return p.IsRunning() == 0; }));
    EXPECT_EQ(p.ExitCode(), 0);
  }
  SetCurrentDirectoryA(saved);
  ASSERT_TRUE(WaitUntil([&] { return dir.Exists("args.out"); }));
  EXPECT_EQ(dir.Read("args.out"), "[-42] [.\\LOG\\6567A1B2.MSG] [6567A1B2]\r\n");
}

TEST_F(ProcessTest, AssignmentCopiesTextAndExitCodeButNoChild) {
  std::string line = ExitLine(4);
  CProcess source(line.data());
  ASSERT_EQ(source.Run(1, 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return source.IsRunning() == 0; }));
  std::string sleeper = SleeperLine();
  CProcess target(sleeper.data());
  DWORD pid = StartSleeper(&target);
  target = source;
  EXPECT_EQ(target.ProcessHandle(), nullptr) << "what it held is let go";
  EXPECT_EQ(target.ExitCode(), 4);
  Sleep(100);
  EXPECT_TRUE(Alive(pid)) << "let go as by Detach: its child runs on";
  // The copied text runs again: the same child program, the same code.
  ASSERT_EQ(target.Run(1, 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return target.IsRunning() == 0; }));
  EXPECT_EQ(target.ExitCode(), 4);
}

TEST(ProcessPlatform, StartProcessFillsOpenHandlesAndIds) {
  platform::ProcessInfo info{};
  std::string line = SleeperLine();
  ASSERT_TRUE(platform::StartProcess(line.c_str(), true, true, &info));
  EXPECT_NE(info.hProcess, nullptr);
  EXPECT_NE(info.hThread, nullptr);
  EXPECT_EQ(info.dwProcessId, GetProcessId(info.hProcess));
  EXPECT_EQ(info.dwThreadId, GetThreadId(info.hThread));
  EXPECT_EQ(platform::ProcessExitCode(info.hProcess), platform::kStillActive);
  platform::TerminateProcess(info.hProcess, 5);
  EXPECT_TRUE(WaitUntil(
      [&] { return platform::ProcessExitCode(info.hProcess) != platform::kStillActive; }));
  EXPECT_EQ(platform::ProcessExitCode(info.hProcess), 5u);
  platform::CloseHandle(info.hThread);
  platform::CloseHandle(info.hProcess);
}

}  // namespace

// The test program is its own child: "--child-sleep" sleeps until it is
// ended, "--child-exit N" ends with code N.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child-sleep") == 0) {
    for (;;) Sleep(INFINITE);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--child-exit") == 0) return std::atoi(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
