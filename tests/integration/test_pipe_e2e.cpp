// SPDX-License-Identifier: Apache-2.0
// The real host serving the real module's pipe, asked by real clients
// (socat from Debian): the reply to every request, the status lines, a silent
// client, another user, and the socket file left by a dead or a live host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::NowMs;
using testsupport::CPtyPair;
using testsupport::CScratchDir;

const char kReply[] = "ERROR: unknown request";

bool IsSocketFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Waits until the child's output has ended (it closed stdout), so that all
// of it is there: the reader thread may still be behind when the child has
// been reaped. A line that never comes makes WaitForLine return at the end.
void WaitForEndOfOutput(CChild& child) { child.WaitForLine(std::string(1, '\x01'), 60000); }

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The module's status lines that the pipe handler shows, in order.
std::vector<std::string> PipeStatusLines(CChild& host) {
  static const char* const kTexts[] = {"Ready.", "Connect.", "Bad request !",
                                       "Invalid pipe-connection !", "Disconnecting pipe."};
  std::vector<std::string> out;
  for (const std::string& line : host.Lines()) {
    size_t at = line.find(" ORVALDIX: ");
    if (at == std::string::npos) continue;
    std::string text = line.substr(at + 11);
    for (const char* t : kTexts)
      if (text == t) out.push_back(text);
  }
  return out;
}

class PipeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.MakeDir("run");
    dir.MakeDir("LOG");
  }

  std::vector<std::string> HostArgs() const {
    return {testsupport::HostPath(),
            "run",
            "--workdir",
            dir.path(),
            "--run-dir",
            runDir,
            "--port-map",
            "COM2=" + pty.slavePath(),
            testsupport::ModulePath()};
  }

  // Starts the host and waits until the pipe is served.
  std::unique_ptr<CChild> StartHost() {
    auto host = std::make_unique<CChild>(HostArgs());
    EXPECT_GE(host->WaitForLine("ORVALDIX: Ready.", 60000), 0) << host->Output();
    return host;
  }

  // Starts socat sending `request` (it closes its sending side after it);
  // its output is what came back before the host closed. socat gives up 30 s
  // after its side closed: a client queued behind a silent one waits up to
  // 10 s (5 s of silence, 5 s for that client to leave), more under TSan.
  std::unique_ptr<CChild> StartClient(const std::string& request, const std::string& asUser = "") {
    std::string name = "request-" + std::to_string(++asked);
    dir.Write(name, request);
    std::string command =
        "exec " + asUser + "socat -t 30 - UNIX-CONNECT:" + socket + " < " + dir.File(name);
    return std::make_unique<CChild>(std::vector<std::string>{"/bin/sh", "-c", command});
  }

  // Asks and waits for the answer; `status` the client's exit status.
  std::string Ask(const std::string& request, int* status = nullptr,
                  const std::string& asUser = "") {
    auto client = StartClient(request, asUser);
    int st = client->Wait(60000);
    if (status != nullptr) *status = st;
    WaitForEndOfOutput(*client);
    return client->Output();
  }

  CScratchDir dir;
  CPtyPair pty;
  std::string runDir = dir.File("run");
  std::string socket = runDir + "/ORVALDIX.pipe";
  int asked = 0;
};

TEST_F(PipeE2ETest, EveryRequestIsAnsweredOnceWithTheErrorLine) {
  struct CRequest {
    const char* legend;
    std::string text;
  };
  std::string manyLines;
  for (int i = 0; i < 50; ++i) manyLines += "request line " + std::to_string(i) + "\n";
  std::string mebibyte(1 << 20, 'x');
  for (size_t i = 100; i < mebibyte.size(); i += 100) mebibyte[i] = '\n';
  const CRequest requests[] = {
      {"empty request", ""},
      {"one line", "STATUS\n"},
      {"many lines", manyLines},
      {"1 MiB of lines", mebibyte},
      {"1 MiB without a line end", std::string(1 << 20, 'y')},
  };
  auto host = StartHost();
  for (const CRequest& r : requests) {
    SCOPED_TRACE(r.legend);
    int status = 0;
    EXPECT_EQ(Ask(r.text, &status), kReply);
    EXPECT_EQ(ExitCode(status), 0);
  }
  int n = static_cast<int>(std::size(requests));
  // Each served client ends with the next "Ready.".
  for (int seen = 0, from = 0; seen <= n; ++seen) {
    from = host->WaitForLine("ORVALDIX: Ready.", 10000, static_cast<size_t>(from)) + 1;
    ASSERT_GT(from, 0) << host->Output();
  }
  std::vector<std::string> expected{"Ready."};
  for (int i = 0; i < n; ++i) {
    for (const char* t : {"Connect.", "Bad request !", "Disconnecting pipe.", "Ready."})
      expected.push_back(t);
  }
  EXPECT_EQ(PipeStatusLines(*host), expected) << host->Output();
}

TEST_F(PipeE2ETest, SilentClientIsAnsweredAfterFiveSecondsAndTheNextIsServed) {
  auto host = StartHost();
  // Reads from the socket only: connects and never sends a byte.
  int64_t start = NowMs();
  CChild silent({"/usr/bin/socat", "-u", "UNIX-CONNECT:" + socket, "STDOUT"});
  ASSERT_GE(host->WaitForLine("ORVALDIX: Connect.", 60000), 0) << host->Output();
  // The next client waits meanwhile and is served after it.
  auto next = StartClient("NEXT\n");
  int64_t answered = -1;
  for (int64_t end = NowMs() + 60000; NowMs() < end; usleep(20000)) {
    if (silent.Output() == kReply) {
      answered = NowMs() - start;
      break;
    }
  }
  EXPECT_EQ(silent.Output(), kReply);
  EXPECT_GE(answered, 4500) << "answered before 5 s of silence";
  EXPECT_GE(ExitCode(silent.Wait(60000)), 0) << "the host never closed the silent connection";
  EXPECT_EQ(ExitCode(next->Wait(60000)), 0);
  EXPECT_EQ(next->Output(), kReply);
}

TEST_F(PipeE2ETest, AnotherUserCannotConnect) {
  // Folders open to everybody, so that only the socket's own mode decides.
  chmod(dir.path().c_str(), 0755);
  chmod(runDir.c_str(), 0755);
  auto host = StartHost();
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  int status = 0;
  std::string refused = Ask("STATUS\n", &status, nobody);
  EXPECT_NE(ExitCode(status), 0);
  EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
  EXPECT_EQ(refused.find(kReply), std::string::npos);
  EXPECT_EQ(host->WaitForLine("ORVALDIX: Connect.", 300), -1) << host->Output();

  // The same client gets through once the mode lets it: the refusal above
  // came from the socket's mode, not from the test's set-up.
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  EXPECT_EQ(Ask("STATUS\n", &status, nobody), kReply);
}

TEST_F(PipeE2ETest, SocketFileOfAKilledHostIsReplaced) {
  {
    auto dead = StartHost();
    ASSERT_EQ(dead->Stop(SIGKILL), SIGKILL);
  }
  ASSERT_TRUE(IsSocketFile(socket)) << "a killed host leaves its socket file";
  auto host = StartHost();
  EXPECT_EQ(Ask("STATUS\n"), kReply);
  EXPECT_EQ(host->Output().find("another zodivev"), std::string::npos);
}

TEST_F(PipeE2ETest, SecondHostOnTheSameRunFolderIsRefused) {
  auto host = StartHost();
  // A status socket of its own: what is refused here is the module's pipe.
  std::vector<std::string> args = HostArgs();
  args.insert(args.begin() + 2, {"--status-socket", dir.File("second.status")});
  CChild second(args);
  int status = second.Wait(60000);
  WaitForEndOfOutput(second);
  EXPECT_EQ(ExitCode(status), 2) << second.Output();
  EXPECT_NE(second.Output().find("another zodivev serves " + socket + "; stop it or use --run-dir"),
            std::string::npos)
      << second.Output();
  // The first one serves on, on its own socket file.
  EXPECT_TRUE(IsSocketFile(socket));
  EXPECT_EQ(Ask("STATUS\n"), kReply);
}

TEST_F(PipeE2ETest, CleanEndRemovesTheSocketFile) {
  auto host = StartHost();
  ASSERT_TRUE(IsSocketFile(socket));
  int status = host->Stop(SIGTERM);
  EXPECT_EQ(ExitCode(status), 0) << host->Output();
  EXPECT_FALSE(IsSocketFile(socket)) << "socket file left behind";
}

}  // namespace
