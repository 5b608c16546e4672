// SPDX-License-Identifier: Apache-2.0
// Restarts as the service's user: the real host with the real module on a
// pseudo-terminal, ended by each signal that ends it in operation and started
// again at once, and what zodivev ports and check say about the line in
// between. A pseudo-terminal keeps its exclusive mode for as long as its
// other end is open, and only root passes it: so the host runs as the
// unprivileged user, as the service does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/nobody.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CPtyPair;
using testsupport::CScratchDir;

bool CanDropToNobody() {
  return geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") == 0;
}

// A working folder and a pseudo-terminal that the unprivileged user may use.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanDropToNobody()) GTEST_SKIP() << "needs root and setpriv";
    dir_.Write("ORVALDIX.INI", "[Config]\nPort=PANEL\n[WatchDog]\nWatchDogActive=0\n");
    dir_.MakeDir("LOG");
    chmod(dir_.path().c_str(), 0777);
    chmod(dir_.File("LOG").c_str(), 0777);
    chmod(pty_.slavePath().c_str(), 0666);
  }

  // `zodivev COMMAND ... MODULE` as the unprivileged user, PANEL mapped to
  // the pseudo-terminal.
  std::unique_ptr<CChild> AsNobody(const std::string& command) {
    std::vector<std::string> argv = testsupport::AsNobody();
    for (const std::string& a :
         {testsupport::NobodyReachable(testsupport::HostPath()), command, std::string("--workdir"),
          dir_.path(), std::string("--port-map"), "PANEL=" + pty_.slavePath(),
          testsupport::NobodyReachable(testsupport::ModulePath())})
      argv.push_back(a);
    return std::make_unique<CChild>(argv, "", testsupport::NobodyEnvironment());
  }

  CScratchDir dir_;
  CPtyPair pty_;
};

// The lines before the link came up that say the port could not be opened.
std::vector<std::string> RefusedOpens(CChild* host) {
  std::vector<std::string> refused;
  for (const std::string& line : host->Lines()) {
    if (line.find("Waiting for incoming data") != std::string::npos) break;
    if (line.find("cannot open") != std::string::npos) refused.push_back(line);
  }
  return refused;
}

// Each end in operation, twice in a row: the next start opens the line on
// its first try, and a check in between finds it free.
TEST_F(RestartTest, TheNextStartOpensTheLineAtOnce) {
  struct CCase {
    const char* legend;
    int signal;
  } cases[] = {
      {"SIGTERM, the service manager's stop", SIGTERM},
      {"SIGINT, Ctrl-C in a terminal", SIGINT},
      {"SIGABRT, the service manager's watchdog", SIGABRT},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.legend);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("start " + std::to_string(round + 1));
      std::unique_ptr<CChild> host = AsNobody("run");
      ASSERT_GE(host->WaitForLine("Waiting for incoming data", 60000), 0) << host->Output();
      EXPECT_TRUE(RefusedOpens(host.get()).empty()) << host->Output();
      const int status = host->Stop(c.signal, 60000);
      if (c.signal == SIGABRT)
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
            << host->Output();
      else
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << host->Output();

      std::unique_ptr<CChild> check = AsNobody("check");
      check->Wait(60000);
      check->WaitForLine("\x01 never printed", 60000);
      EXPECT_GE(check->WaitForLine("opens (exclusively", 0), 0) << check->Output();
      EXPECT_LT(check->WaitForLine("in use", 0), 0) << check->Output();
    }
  }
}

// What zodivev ports, zodivev check and a start say about the line, while a
// host holds it and after a host was killed (SIGKILL, which no host can
// answer, leaves the pseudo-terminal exclusive): the same holder, or the
// same reason why a line that nobody holds is refused.
TEST_F(RestartTest, PortsCheckAndRunAgreeWhoHoldsTheLine) {
  auto finished = [](std::unique_ptr<CChild> child) {
    child->Wait(60000);
    child->WaitForLine("\x01 never printed", 60000);  // returns at the end of the output
    return child->Output();
  };
  // zodivev ports' line of the pseudo-terminal.
  auto ports = [&] {
    const std::string out = finished(std::make_unique<CChild>(
        std::vector<std::string>{testsupport::HostPath(), "ports", pty_.slavePath()}));
    const size_t at = out.find(pty_.slavePath() + "  ");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  std::unique_ptr<CChild> host = AsNobody("run");
  ASSERT_GE(host->WaitForLine("Waiting for incoming data", 60000), 0) << host->Output();
  const std::string holder = "in use by pid " + std::to_string(host->pid()) + " (zodivev";
  std::string listed = ports();
  EXPECT_NE(listed.find("  " + holder), std::string::npos) << listed;
  std::string checked = finished(AsNobody("check"));
  EXPECT_NE(checked.find("problem: cannot open " + pty_.slavePath() + " for PANEL: " + holder),
            std::string::npos)
      << checked;

  host->Stop(SIGKILL, 60000);
  listed = ports();
  EXPECT_NE(listed.find("  free"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("in use"), std::string::npos) << listed;
  checked = finished(AsNobody("check"));
  EXPECT_NE(checked.find("problem: cannot open " + pty_.slavePath() +
                         " for PANEL: the device is set exclusive (TIOCEXCL)"),
            std::string::npos)
      << checked;
  EXPECT_EQ(checked.find("in use by"), std::string::npos) << checked;
  EXPECT_EQ(checked.find("systemctl stop"), std::string::npos) << checked;
  std::unique_ptr<CChild> again = AsNobody("run");
  EXPECT_GE(again->WaitForLine("cannot open " + pty_.slavePath() + " for PANEL: the device is " +
                                   "set exclusive (TIOCEXCL)",
                               60000),
            0)
      << again->Output();
  EXPECT_EQ(again->Output().find("in use by"), std::string::npos) << again->Output();
}

}  // namespace
