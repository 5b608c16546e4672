// SPDX-License-Identifier: Apache-2.0
// The host as a service: a port that comes late is opened when it comes, a
// port that no waiting mends ends the run with exit code 2, and under
// systemd the status says how the port fares and the watchdog pings follow
// the receive loop's progress. The real host and module, a pseudo-terminal
// as the panel's line, a notification socket of the test's own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/integration/notify_socket.h"
#include "tests/support/nobody.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CHostOptions;
using testsupport::CHostRun;
using testsupport::CNotifySocket;
using testsupport::Hex;
using testsupport::HostPath;
using testsupport::Layout1Frame;
using testsupport::ModulePath;
using testsupport::NowMs;
using testsupport::CPtyPair;
using testsupport::CScratchDir;

// No watchdog thread: the line carries the greeting and what the test
// provokes.
constexpr char kQuietLine[] = "[Config]\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n";

// Reads from the panel's end until `want` came (or `ms` passed); what came.
std::string ReadUntil(const CPtyPair& pty, const std::string& want, int ms) {
  std::string got;
  const int64_t end = NowMs() + ms;
  while (got.find(want) == std::string::npos && NowMs() < end) got += pty.ReadFor(100);
  return got;
}

// Sends an alarm frame and waits for its ACK; true when it came.
bool FrameGetsAck(const CPtyPair& pty) {
  pty.ReadFor(100);  // what the greeting left
  pty.Write(Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", ""));
  return ReadUntil(pty, "\x06", 60000).find('\x06') != std::string::npos;
}

TEST(PortComesLate, APtyLinkMadeAfterTheStartIsOpenedAndFramesGetAcks) {
  CScratchDir links;
  const std::string link = links.File("panel-line");
  CHostOptions options;
  options.device = link;
  CHostRun run(kQuietLine, options);
  ASSERT_GE(run.host->WaitForLine("cannot open " + link +
                                      " for COM2: no such device (is it plugged in?); waiting "
                                      "for it",
                                  60000),
            0)
      << run.host->Output();
  ASSERT_EQ(symlink(run.pty.slavePath().c_str(), link.c_str()), 0);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  EXPECT_GE(run.host->WaitForLine("port COM2: " + link + " is open, after", 60000), 0)
      << run.host->Output();
  run.pty.ReleaseSlave();
  EXPECT_TRUE(FrameGetsAck(run.pty)) << run.host->Output();
  const std::string out = run.host->Output();
  EXPECT_EQ(out.find("Cannot open"), std::string::npos) << out;
  size_t first = out.find("waiting for it");
  EXPECT_EQ(out.find("waiting for it", first + 1), std::string::npos) << "said once: " << out;
}

TEST(PortComesLate, ADeviceMadeUnreadableIsOpenedOnceItIsReadableAgain) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  CScratchDir dir;
  CPtyPair pty;
  dir.Write("ORVALDIX.INI", kQuietLine);
  dir.MakeDir("LOG");
  for (const std::string& path : {dir.path(), dir.File("ORVALDIX.INI"), dir.File("LOG")})
    ASSERT_EQ(lchown(path.c_str(), testsupport::kNobodyUid, testsupport::kNobodyUid), 0) << path;
  ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
  std::vector<std::string> argv = testsupport::AsNobody();
  for (const std::string& a :
       {testsupport::NobodyReachable(HostPath()), std::string("run"), std::string("--workdir"),
        dir.path(), std::string("--port-map"), "COM2=" + pty.slavePath(),
        testsupport::NobodyReachable(ModulePath())})
    argv.push_back(a);
  CChild host(argv, "", testsupport::NobodyEnvironment());
  ASSERT_GE(
      host.WaitForLine(
          "cannot open " + pty.slavePath() + " for COM2: permission denied (the device is ", 60000),
      0)
      << host.Output();
  ASSERT_EQ(chmod(pty.slavePath().c_str(), 0666), 0);
  ASSERT_GE(host.WaitForLine("Waiting for incoming data", 60000), 0) << host.Output();
  pty.ReleaseSlave();
  EXPECT_TRUE(FrameGetsAck(pty)) << host.Output();
  host.Stop(SIGTERM, 60000);
}

// ---- Faults that no waiting mends ---------------------------------------------

struct CFatalCase {
  const char* legend;
  std::string settings;
  bool mapped;            // COM2 mapped to a pty (else to nothing)
  std::string complaint;  // in the host's line and in the check's
};

TEST(PortFault, AnUnmappedNameOrABadModeEndsTheRunWithExitCodeTwoAsTheCheckSays) {
  const CFatalCase cases[] = {
      {"a name without a mapping", "[Config]\nPort=PANEL\n[WatchDog]\nWatchDogActive=0\n", false,
       "port PANEL: the name PANEL is not mapped to a device"},
      {"a mode with an unknown parity",
       "[Config]\nPort=COM2\nMode=96,X,8,1\n[WatchDog]\nWatchDogActive=0\n", true,
       "mode '96,X,8,1' of Port COM2: parity 'X' is not N, E or O"},
  };
  for (const CFatalCase& c : cases) {
    SCOPED_TRACE(c.legend);
    CScratchDir dir;
    CPtyPair pty;
    dir.Write("ORVALDIX.INI", c.settings);
    dir.MakeDir("LOG");
    std::vector<std::string> args{"--workdir", dir.path()};
    if (c.mapped) {
      args.push_back("--port-map");
      args.push_back("COM2=" + pty.slavePath());
    }
    std::vector<std::string> argv{HostPath(), "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(ModulePath());
    CChild host(argv);
    int status = host.Wait(60000);
    host.WaitForLine("\x01 never printed", 60000);  // returns at the end of the output
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << host.Output();
    EXPECT_EQ(WEXITSTATUS(status), 2) << host.Output();
    const std::string out = host.Output();
    EXPECT_NE(out.find("zodivev: " + c.complaint), std::string::npos) << out;
    EXPECT_NE(out.find("ORVALDIX: Cannot open"), std::string::npos)
        << "the module's own line is out before the end: " << out;
    EXPECT_NE(out.find("stopping with exit code 2"), std::string::npos) << out;

    std::vector<std::string> check{HostPath(), "check"};
    check.insert(check.end(), args.begin(), args.end());
    check.push_back(ModulePath());
    CChild checker(check);
    checker.Wait(60000);
    checker.WaitForLine("\x01 never printed", 60000);
    EXPECT_NE(checker.Output().find("problem: " + c.complaint), std::string::npos)
        << "the check says the same: " << checker.Output();
  }
}

// ---- Under systemd ---------------------------------------------------------------

// Holds every thread of a process but its main thread, as a debugger does:
// the module's workers (its receive loop among them) make no progress,
// while the host's main thread, which talks to the service manager, runs on.
class CHeldWorkers {
 public:
  explicit CHeldWorkers(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr) {
      error_ = "cannot list the threads";
      return;
    }
    while (dirent* e = readdir(d)) {
      pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid <= 0 || tid == pid) continue;
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        error_ = std::string("ptrace: ") + std::strerror(errno);
        continue;
      }
      held_.push_back(tid);
      ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      int status = 0;
      waitpid(tid, &status, __WALL);
    }
    closedir(d);
  }
  ~CHeldWorkers() { Release(); }
  void Release() {
    for (pid_t tid : held_) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    held_.clear();
  }
  bool ok() const { return error_.empty() && !held_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::vector<pid_t> held_;
  std::string error_;
};

TEST(Notify, StatusSaysHowThePortFaresAndPingsFollowTheReceiveLoop) {
  CScratchDir links;
  const std::string link = links.File("panel-line");
  CNotifySocket notify(links.File("notify.sock"));
  ASSERT_TRUE(notify.bound());
  CHostOptions options;
  options.device = link;
  // Pings every second; a loop without a pass for 2 s counts as stuck.
  options.env = {{"NOTIFY_SOCKET", links.File("notify.sock")}, {"WATCHDOG_USEC", "2000000"}};
  CHostRun run(kQuietLine, options);
  ASSERT_TRUE(notify.WaitFor("READY=1", 60000)) << run.host->Output();

  // The port waits for its device: said in the status, and the pings go on.
  EXPECT_TRUE(
      notify.WaitFor("STATUS=ORVALDIX COM2: waiting for " + link + ": no such device", 60000))
      << run.host->Output();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 60000)) << i;

  ASSERT_EQ(symlink(run.pty.slavePath().c_str(), link.c_str()), 0);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  run.pty.ReleaseSlave();
  EXPECT_TRUE(notify.WaitFor("STATUS=ORVALDIX COM2: open, 0 events", 60000));
  ASSERT_TRUE(FrameGetsAck(run.pty)) << run.host->Output();
  EXPECT_TRUE(notify.WaitFor("STATUS=ORVALDIX COM2: open, 1 event, last ", 60000));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 60000)) << i;

  // The receive loop held: the pings stop, and come back once it runs.
  {
    CHeldWorkers held(run.host->pid());
    if (!held.ok()) GTEST_SKIP() << "cannot hold the host's threads: " << held.error();
    EXPECT_TRUE(notify.WaitForQuiet("WATCHDOG=1", 5000, 60000)) << "the pings go on";
  }
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 60000)) << "no pings after the loop runs again";
  EXPECT_GE(run.host->WaitForLine("warning: nothing has returned from a read of port COM2 of "
                                  "ORVALDIX",
                                  60000),
            0)
      << run.host->Output();
  EXPECT_GE(run.host->WaitForLine("every port is read again; the watchdog pings go on", 60000), 0)
      << run.host->Output();
  EXPECT_TRUE(FrameGetsAck(run.pty)) << "the link works on: " << run.host->Output();
}

}  // namespace
