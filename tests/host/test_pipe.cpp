// SPDX-License-Identifier: Apache-2.0
// CPipeService and CNamedPipe on a real Unix domain socket in a scratch
// folder, and DllLoop driven through them: the bounds of one request, the
// socket file's life, and the replies a client sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/host/entry_points.h"
#include "frame/host/zodivev.h"
#include "tests/support/recording_status.h"
#include "tests/support/support.h"

namespace {

using testsupport::NowMs;
using testsupport::CScratchDir;

// A service that keeps its status lines instead of printing them.
using CRecordingService = testsupport::CRecordingStatus<CPipeService>;

// A path that does not fit sun_path is cut there and still ends in a NUL. The test for an
// over-long path therefore hands its path to Listen and does not come through here.
sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// A client end; -1 when the connection is refused.
int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = AddressOf(path);
  // On a Unix stream socket connect succeeds as soon as the connection is queued at the listener.
  // One thread can thus connect first and call WaitForConn afterwards, as most tests here do.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take just part of the bytes. MSG_NOSIGNAL turns a departed peer into an
// error result instead of SIGPIPE. A failed send returns without a report, so a test notices it
// through what the other end received.
void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Everything the peer sends until it closes (or `ms` pass).
std::string ReadUntilClose(int fd, int ms) {
  std::string got;
  // The deadline is fixed once, before the loop, so a peer that trickles bytes cannot stretch the
  // wait.
  int64_t end = NowMs() + ms;
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(end - NowMs());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (negative) both end the wait with what has arrived so far;
    // the caller cannot tell them from a close by the peer.
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A socket file as a host leaves it when it is killed: bound, then closed.
void MakeDeadSocketFile(const std::string& path) {
  // Closing a bound Unix socket leaves its file in place. Nothing listens behind it, so a later
  // connect is refused; that is how a leftover file differs from a live one.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = AddressOf(path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  close(fd);
}

// Uses lstat, so a symbolic link that points to a socket does not count as a socket file.
bool IsSocketFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// gtest builds a new fixture for each test, so each has a scratch folder and a socket path of its
// own.
class PipeTest : public ::testing::Test {
 protected:
  CScratchDir dir;
  // Initialised from `dir`, so it must stay declared after it.
  std::string path = dir.File("ORVALDIX.pipe");

  // Has `service` listen and take one client: the client's end of the
  // connection, or -1 (the failing step reported) when a step fails.
  int Served(CPipeService* service) {
    // Steps in one thread: listen, connect, then accept. Failures are reported with ADD_FAILURE
    // since the ASSERT macros need a function that returns void; callers check the result for -1
    // themselves.
    std::string error;
    if (!service->Listen(&error)) {
      ADD_FAILURE() << error;
      return -1;
    }
    int client = Connect(path);
    if (client < 0) {
      ADD_FAILURE() << "cannot connect to " << path;
      return -1;
    }
    if (service->WaitForConn() != 1) {
      ADD_FAILURE() << "WaitForConn took no client";
      close(client);
      return -1;
    }
    return client;
  }
};

// ---- The socket file ---------------------------------------------------------

TEST_F(PipeTest, SocketIsOwnerOnlyWhateverTheUmaskAndTheUmaskIsKept) {
  // With umask 0 the system takes no permission bits away, so the mode 0600 found below has to
  // come from Listen itself.
  mode_t old = umask(0);
  CPipeService service("ORVALDIX", path.c_str());
  std::string error;
  bool ok = service.Listen(&error);
  // One call does two jobs: it returns the umask that Listen left and puts the old one back. It
  // stands before the first ASSERT, so a failing test cannot leave umask 0 to the tests after it.
  mode_t after = umask(old);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(after, 0u) << "Listen must give the process its umask back";
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PipeTest, SocketFileOfADeadHostIsReplaced) {
  MakeDeadSocketFile(path);
  ASSERT_TRUE(IsSocketFile(path));
  CPipeService service("ORVALDIX", path.c_str());
  std::string error;
  ASSERT_TRUE(service.Listen(&error)) << error;
  // Connecting shows that the path now leads to the new listener and not to the leftover file.
  int client = Connect(path);
  ASSERT_GE(client, 0);
  EXPECT_EQ(service.WaitForConn(), 1);
  close(client);
}

TEST_F(PipeTest, LiveSocketIsRefusedAndKeepsServing) {
  CPipeService first("ORVALDIX", path.c_str());
  std::string error;
  ASSERT_TRUE(first.Listen(&error)) << error;

  CPipeService second("ORVALDIX", path.c_str());
  EXPECT_FALSE(second.Listen(&error));
  EXPECT_EQ(error, "another zodivev serves " + path + "; stop it or use --run-dir");
  // The refused one removes nothing when it goes.
  second.Close();
  ASSERT_TRUE(IsSocketFile(path));
  // The probe was a client of the first; the first serves on.
  ASSERT_EQ(first.WaitForConn(), 1);
  // The probe's connection is dropped first, so the next WaitForConn result stands for the new
  // client.
  first.Pipe()->Disconnect();
  int client = Connect(path);
  ASSERT_GE(client, 0);
  EXPECT_EQ(first.WaitForConn(), 1);
  close(client);
}

TEST_F(PipeTest, FileThatIsNoSocketIsLeftAlone) {
  dir.Write("ORVALDIX.pipe", "keep me\n");
  CPipeService service("ORVALDIX", path.c_str());
  std::string error;
  EXPECT_FALSE(service.Listen(&error));
  EXPECT_NE(error.find(path + " exists and is not a socket"), std::string::npos) << error;
  // The unchanged content shows that the refused Listen neither removed nor emptied the file.
  EXPECT_EQ(dir.Read("ORVALDIX.pipe"), "keep me\n");
}

TEST_F(PipeTest, TooLongPathIsExplained) {
  // The 120-character folder name alone exceeds the 108 bytes that Linux gives sun_path. That
  // folder is not created here, yet the message must speak of the length.
  std::string longPath = dir.path() + "/" + std::string(120, 'r') + "/ORVALDIX.pipe";
  CPipeService service("ORVALDIX", longPath.c_str());
  std::string error;
  EXPECT_FALSE(service.Listen(&error));
  EXPECT_NE(error.find("is too long"), std::string::npos) << error;
  EXPECT_NE(error.find("--run-dir"), std::string::npos) << error;
}

TEST_F(PipeTest, CloseRemovesTheSocketFileButOnlyItsOwn) {
  {
    CPipeService service("ORVALDIX", path.c_str());
    std::string error;
    ASSERT_TRUE(service.Listen(&error)) << error;
    service.Close();
    EXPECT_FALSE(dir.Exists("ORVALDIX.pipe"));
    EXPECT_TRUE(service.IsClosed());
    // After Close the wait must end at once with 0 instead of blocking for a client.
    EXPECT_EQ(service.WaitForConn(), 0);
  }
  {
    CPipeService service("ORVALDIX", path.c_str());
    std::string error;
    ASSERT_TRUE(service.Listen(&error)) << error;
    // Somebody put another file there meanwhile: it is not ours to remove.
    unlink(path.c_str());
    // A regular file now stands where the socket was. The service goes out of scope at the end of
    // this block, and its destructor must leave that file alone.
    dir.Write("ORVALDIX.pipe", "someone else's\n");
  }
  EXPECT_EQ(dir.Read("ORVALDIX.pipe"), "someone else's\n");
}

TEST_F(PipeTest, DestructorRemovesTheSocketFile) {
  {
    CPipeService service("ORVALDIX", path.c_str());
    std::string error;
    ASSERT_TRUE(service.Listen(&error)) << error;
    ASSERT_TRUE(IsSocketFile(path));
  }
  EXPECT_FALSE(dir.Exists("ORVALDIX.pipe"));
}

TEST_F(PipeTest, CloseWakesAWaitForConnInAnotherThread) {
  CPipeService service("ORVALDIX", path.c_str());
  std::string error;
  ASSERT_TRUE(service.Listen(&error)) << error;
  auto waiting = std::async(std::launch::async, [&] { return service.WaitForConn(); });
  // A timeout after 200 ms is the wanted result: it shows the thread is really blocked before
  // Close is called.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "WaitForConn must wait for a client";
  service.Close();
  // The minute is a generous bound for a busy machine; the wait ends as soon as WaitForConn
  // returns.
  ASSERT_EQ(waiting.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
}

// ---- One request ---------------------------------------------------------------

struct CReadCase {
  const char* legend;
  std::vector<std::string> sends;  // sent one after the other, 30 ms apart
  bool closeAfter;                 // the client closes after its sends
  // What successive ReadString calls give: text and bytes taken.
  std::vector<std::pair<std::string, int>> reads;
};

// The count includes the line end though the text does not: "hello\r\n" gives 5 characters and 7
// bytes taken. 2,000 bytes come as 1,023 and then 977. Cases whose last piece has no line end
// close the client, as the read would otherwise wait out its silence limit.
std::vector<CReadCase> ReadCases() {
  const std::string a2000(2000, 'A'), b1023(1023, 'B');
  return {
      {"one line", {"hello\n"}, false, {{"hello", 6}}},
      {"CR LF line end is not part of the text", {"hello\r\n"}, false, {{"hello", 7}}},
      {"empty line", {"\n"}, false, {{"", 1}}},
      {"a lone CR is text", {"a\rb\n"}, false, {{"a\rb", 4}}},
      {"NUL ends a request", {std::string("abc\0def", 7)}, true, {{"abc", 4}, {"def", 3}}},
      {"the second line stays for the next read", {"one\ntwo\n"}, false, {{"one", 4}, {"two", 4}}},
      {"request split over several sends", {"he", "l", "lo\n"}, false, {{"hello", 6}}},
      {"client closes without a line end", {"abc"}, true, {{"abc", 3}}},
      {"client closes at once", {}, true, {{"", 0}}},
      {"longer than the buffer: 1,023 bytes, the rest stays",
       {a2000},
       true,
       {{std::string(1023, 'A'), 1023}, {std::string(977, 'A'), 977}}},
      {"line end just past 1,023 bytes", {b1023 + "\n"}, false, {{b1023, 1023}, {"", 1}}},
  };
}

TEST_F(PipeTest, ReadStringTakesOneBoundedRequest) {
  // One service serves the whole table, so the Disconnect after each case must also leave it able
  // to take the next client.
  CPipeService service("ORVALDIX", path.c_str());
  std::string error;
  ASSERT_TRUE(service.Listen(&error)) << error;
  for (const CReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.legend);
    int client = Connect(path);
    ASSERT_GE(client, 0);
    ASSERT_EQ(service.WaitForConn(), 1);
    // Sending runs beside the reads, so that ReadString has to wait for and join pieces that
    // arrive 30 ms apart.
    std::thread sender([&] {
      for (const std::string& s : c.sends) {
        SendAll(client, s);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      // Ends just the sending direction: the service sees the end of the stream while the client's
      // descriptor stays open until the case is over.
      if (c.closeAfter) shutdown(client, SHUT_WR);
    });
    for (const auto& [text, taken] : c.reads) {
      // The buffer of the plug-in, followed by bytes that must stay untouched.
      char area[1024 + 64];
      std::memset(area, 0x5A, sizeof area);
      int got = service.Pipe()->ReadString(area, 1);
      EXPECT_EQ(got, taken);
      ASSERT_NE(std::memchr(area, 0, 1024), nullptr) << "not terminated inside 1,024 bytes";
      EXPECT_EQ(std::string(area), text);
      for (size_t i = 1024; i < sizeof area; ++i) ASSERT_EQ(area[i], 0x5A) << "written past 1,024";
    }
    // The thread uses `client`, so it must have finished before that descriptor is closed below.
    sender.join();
    EXPECT_EQ(service.Pipe()->Disconnect(), 1);
    close(client);
  }
}

TEST_F(PipeTest, ReadStringEndsAfterFiveSecondsOfSilence) {
  CPipeService service("ORVALDIX", path.c_str());
  int client = Served(&service);
  ASSERT_GE(client, 0);
  SendAll(client, "partial");
  char buffer[1024];
  int64_t start = NowMs();
  EXPECT_EQ(service.Pipe()->ReadString(buffer, 1), 7);
  // "partial" has no line end and the client stays open, so silence is what ends the read. The
  // lower bound leaves half a second for timing tolerance, the upper one allows for a slow
  // machine.
  int64_t waited = NowMs() - start;
  EXPECT_STREQ(buffer, "partial");
  EXPECT_GE(waited, 4500) << "gave up before 5 s of silence";
  EXPECT_LT(waited, 20000);
  close(client);
}

TEST_F(PipeTest, ReadStringWithoutConnectionGivesEmptyText) {
  CPipeService service("ORVALDIX", path.c_str());
  char buffer[1024];
  // Filled with 'x' so that the empty text below can come just from a terminator that ReadString
  // stored.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_LE(service.Pipe()->ReadString(buffer, 1), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(service.Pipe()->IsConnected(), 0);
}

// ---- Reply and departure -------------------------------------------------------

TEST_F(PipeTest, WriteStringSendsTheTextAsItIsAndSurvivesAClientThatLeft) {
  CPipeService service("ORVALDIX", path.c_str());
  int client = Served(&service);
  ASSERT_GE(client, 0);
  char reply[] = "ERROR: unknown request";
  EXPECT_EQ(service.Pipe()->WriteString(reply), 22);
  // The reply waits in the socket's buffer after Disconnect, so the client can still read it and
  // then meets the end of the stream, well before its 60 s limit.
  EXPECT_EQ(service.Pipe()->Disconnect(), 1);
  EXPECT_EQ(ReadUntilClose(client, 60000), "ERROR: unknown request");
  close(client);

  // A client that is gone: no SIGPIPE (which would end this test program).
  client = Connect(path);
  ASSERT_EQ(service.WaitForConn(), 1);
  close(client);
  int sent = 0;
  // The result of the last of the three writes is the one checked.
  for (int i = 0; i < 3; ++i) sent = service.Pipe()->WriteString(reply);
  EXPECT_EQ(sent, -1);
}

TEST_F(PipeTest, WaitForDisconnDrainsALongRequestSoTheClientCanClose) {
  CPipeService service("ORVALDIX", path.c_str());
  int client = Served(&service);
  ASSERT_GE(client, 0);
  // 1 MiB is far beyond the socket's buffers: the sender blocks until the
  // host reads, and closes only when it has sent everything.
  std::thread sender([&] {
    SendAll(client, std::string(1 << 20, 'x'));
    close(client);
  });
  char buffer[1024];
  // Takes 1,023 of the 1,048,576 bytes; WaitForDisconn has to read the remaining 1,047,553 before
  // the sender can finish and close.
  EXPECT_EQ(service.Pipe()->ReadString(buffer, 1), 1023);
  EXPECT_EQ(service.WaitForDisconn(5000), 1) << "the client could not finish sending";
  sender.join();
  EXPECT_EQ(service.Pipe()->Disconnect(), 1);
}

TEST_F(PipeTest, WaitForDisconnGivesUpAfterItsTime) {
  CPipeService service("ORVALDIX", path.c_str());
  int client = Served(&service);
  ASSERT_GE(client, 0);
  // The client stays open and silent, so the wait runs out its 200 ms and gives 0.
  EXPECT_EQ(service.WaitForDisconn(200), 0);
  EXPECT_EQ(service.Pipe()->Disconnect(), 1);
  EXPECT_EQ(service.Pipe()->Disconnect(), 0) << "nothing left to close";
  EXPECT_EQ(ReadUntilClose(client, 60000), "");
  close(client);
}

// ---- DllLoop -------------------------------------------------------------------

TEST_F(PipeTest, DllLoopAnswersOneClientWithTheErrorLine) {
  CRecordingService service("ORVALDIX", path.c_str());
  std::string error;
  ASSERT_TRUE(service.Listen(&error)) << error;
  std::string reply;
  std::thread client([&] {
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) fd = Connect(path);
    // The second line is more than DllLoop needs for its request. The client must still get
    // exactly one reply, followed by the close.
    SendAll(fd, "status?\nmore\n");
    shutdown(fd, SHUT_WR);
    reply = ReadUntilClose(fd, 60000);
    close(fd);
  });
  EXPECT_EQ(DllLoop(&service), 1);
  // Joining comes before `reply` is read, since the client thread writes it.
  client.join();
  EXPECT_EQ(reply, "ERROR: unknown request");
  EXPECT_EQ(service.Lines(), (std::vector<std::string>{"Ready.", "Connect.", "Bad request !",
                                                       "Disconnecting pipe."}));
  EXPECT_EQ(service.Pipe()->IsConnected(), 0);
}

TEST_F(PipeTest, DllLoopWithoutAClientShowsReadyOnlyAndGivesZero) {
  CRecordingService service("ORVALDIX", path.c_str());  // never listening
  // With no listening socket there is no client to wait for; DllLoop must come back with 0 after
  // its first status line, and the closed service below must behave alike.
  EXPECT_EQ(DllLoop(&service), 0);
  EXPECT_EQ(service.Lines(), std::vector<std::string>{"Ready."});

  CRecordingService closed("ORVALDIX", dir.File("other.pipe").c_str());
  std::string error;
  ASSERT_TRUE(closed.Listen(&error)) << error;
  closed.Close();
  EXPECT_EQ(DllLoop(&closed), 0);
  EXPECT_EQ(closed.Lines(), std::vector<std::string>{"Ready."});
}

}  // namespace
