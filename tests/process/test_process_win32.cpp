// SPDX-License-Identifier: Apache-2.0
// CProcess on Windows beyond what the shared tests (test_process.cpp) state:
// an exit code of 259 reads as still running, a batch file gets its arguments
// as the command interpreter splits them, and the ids that CreateProcess
// reports. The children are the test program itself as the helper child.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "process/CProcess.h"
#include "tests/support/support.h"

namespace {

using testsupport::WaitUntil;

std::string SleeperLine() { return testsupport::HelperCommand({"sleep"}); }
std::string ExitLine(int code) {
  return testsupport::HelperCommand({"exit", std::to_string(code)});
}

TEST(ProcessTest, AChildThatEndsWith259IsTakenForARunningOne) {
  std::string line = ExitLine(259);
  CProcess p(line.data());
  ASSERT_EQ(p.Run(1, 1), 1);
  DWORD pid = GetProcessId(p.ProcessHandle());
  ASSERT_TRUE(WaitUntil([&] { return !testsupport::ProcessRunning(static_cast<pid_t>(pid)); }));
  EXPECT_EQ(p.IsRunning(), 1);
  EXPECT_EQ(p.ExitCode(), static_cast<int>(platform::kStillActive));
  EXPECT_NE(p.ProcessHandle(), nullptr) << "the handles stay while it seems to run";
  p.Detach();
}

TEST(ProcessTest, ABatchFileRunsThroughTheCommandInterpreterWithItsArguments) {
  testsupport::CScratchDir dir;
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
