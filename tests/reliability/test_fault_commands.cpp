// SPDX-License-Identifier: Apache-2.0
// Broken command files: the batch file and kjarun.cmd missing, without an
// execute bit, hanging, or printing megabytes. The host keeps running, every
// frame gets its ACK in time, each event keeps its files, and every child
// that ends is reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/fault_fixture.h"

namespace {

using reliability::AlarmFrame;
using reliability::CChildKiller;
using reliability::CFaultHost;
using reliability::CHostSetup;
using reliability::WaitUntil;

// The state letter of a process ('Z' for a zombie), or 0 when it is gone
// (also when it goes while its file is read).
char ProcessState(pid_t pid) {
  std::string text = testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// The commands' fault, as the file that stands in the working directory.
struct Fault {
  const char* legend;
  bool present;
  int mode;
  const char* script;  // the command file's text; $1 is the key or the alarm number
  bool records;        // whether calls.txt / kjarun.txt is written
};

constexpr char kRecordBatch[] = "printf '%s|' \"$@\" >> calls.txt\necho >> calls.txt\n";
constexpr char kRecordAlarm[] = "echo \"$1\" >> kjarun.txt\n";

std::vector<Fault> Faults(const char* record) {
  static std::string hanging, loud;
  hanging = std::string(record) + "echo $$ >> pids.txt\nexec sleep 600\n";
  // Four MiB to stdout and one to stderr: both are the host's.
  loud = std::string(record) +
         "head -c 4194304 /dev/zero | tr '\\000' x\nhead -c 1048576 /dev/zero | tr '\\000' y >&2\n";
  return {
      {"missing", false, 0755, "", false},
      {"without an execute bit (run by the shell all the same)", true, 0644, record, true},
      {"hanging for ever", true, 0755, hanging.c_str(), true},
      {"printing megabytes", true, 0755, loud.c_str(), true},
  };
}

TEST(CommandFaults, BatchFile) {
  for (const Fault& f : Faults(kRecordBatch)) {
    SCOPED_TRACE(f.legend);
    CHostSetup setup;
    setup.writeBatch = false;
    setup.prepare = [&](CFaultHost& h) {
      if (f.present) h.dir.Write("ORVALDIX.BAT", std::string("#!/bin/sh\n") + f.script, f.mode);
    };
    CFaultHost run(setup);
    CChildKiller sleepers(&run);
    ASSERT_TRUE(run.WaitLinkUp()) << run.Tail();
    constexpr int kFrames = 4;
    // The batch file is started, not waited for: with a batch file that
    // hangs, every frame is still acknowledged while the hung ones run (see
    // below), where a wait would hold the second frame's ACK for ever.
    for (int i = 0; i < kFrames; ++i)
      ASSERT_TRUE(run.Exchange(AlarmFrame("Melder " + std::to_string(i))))
          << "frame " << i << " got no ACK within a minute; " << run.Tail();
    EXPECT_EQ(run.EventFiles(".ALR").size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(run.EventFiles(".MSG").size(), static_cast<size_t>(kFrames));
    if (f.records) {
      EXPECT_TRUE(run.WaitCalls(kFrames)) << run.Calls().size();
      EXPECT_EQ(run.Calls().size(), static_cast<size_t>(kFrames));
    }
    EXPECT_TRUE(run.Alive()) << run.Tail();

    // Hanging children run on while the host serves the panel; once they
    // end, the host reaps them: no zombie stays behind.
    if (f.records && std::string(f.script).find("sleep 600") != std::string::npos) {
      // Each records its call before its pid: wait for the last pid too.
      EXPECT_TRUE(WaitUntil([&] { return sleepers.Pids().size() == kFrames; }, 60000))
          << sleepers.Pids().size();
      for (pid_t pid : sleepers.Pids())
        EXPECT_NE(ProcessState(pid), 0) << pid << " should still run";
    }
    std::vector<pid_t> pids = sleepers.Pids();
    sleepers.KillAll();
    for (pid_t pid : pids)
      EXPECT_TRUE(WaitUntil([&] { return ProcessState(pid) == 0; }, 60000))
          << pid << " left as state " << ProcessState(pid);
  }
}

TEST(CommandFaults, WatchdogAlarmCommand) {
  // Timeout 0 and no hold-off: the watchdog raises its alarm on every tick.
  for (const Fault& f : Faults(kRecordAlarm)) {
    SCOPED_TRACE(f.legend);
    CHostSetup setup;
    setup.settings =
        "[Config]\nEnqIntervalSec=1000\n[WatchDog]\nWatchDogActive=1\nTimeout=0\n"
        "SleepAfterAlarm=0\nStartAlarm=5123\n";
    setup.prepare = [&](CFaultHost& h) {
      if (f.present) h.dir.Write("kjarun.cmd", std::string("#!/bin/sh\n") + f.script, f.mode);
    };
    CFaultHost run(setup);
    CChildKiller sleepers(&run);
    ASSERT_TRUE(run.WaitLinkUp()) << run.Tail();
    // Frames are served on while the watchdog raises its alarms.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(run.Exchange(AlarmFrame("Melder " + std::to_string(i)), 60000)) << i;
      usleep(500000);
    }
    EXPECT_TRUE(run.WaitCalls(3));
    EXPECT_TRUE(WaitUntil([&] { return run.LinesWith("Start alarm 5123") >= 2; }, 60000))
        << "the alarm is raised on every tick\n"
        << run.Tail();
    if (f.records) {
      EXPECT_TRUE(WaitUntil([&] { return run.dir.Read("kjarun.txt").size() >= 10; }, 60000));
      EXPECT_EQ(run.dir.Read("kjarun.txt").substr(0, 5), "5123\n");
    }
    EXPECT_TRUE(run.Alive()) << run.Tail();
    std::vector<pid_t> pids = sleepers.Pids();
    sleepers.KillAll();
    for (pid_t pid : pids)
      EXPECT_TRUE(WaitUntil([&] { return ProcessState(pid) == 0; }, 60000))
          << pid << " left as state " << ProcessState(pid);
  }
}

}  // namespace
