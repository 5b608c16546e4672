// SPDX-License-Identifier: Apache-2.0
// The host's output stalled and its children hung: a stdout that nobody
// reads, a batch file that prints a mebibyte into it, batch files that never
// end under a limit of 64 descriptors. Every frame still gets its ACK, every
// event its files, the pipe still answers, the lines that had to be dropped
// are counted once output flows again, and the host still stops at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/fault_fixture.h"

namespace {

using reliability::AlarmFrame;
using reliability::CChildKiller;
using reliability::CFaultHost;
using reliability::CHostSetup;
using reliability::WaitUntil;
using testsupport::CScratchDir;

// The host's stdout on a FIFO that the test reads when it likes, so that
// "nobody reads it" is real: a reader is there (the host's open and writes
// do not fail), it just takes nothing. stderr stays with the fixture's pipe.
// Lines made of the batch files' filler ('x') and the test's own are not
// kept, so that megabytes of them cost no memory.
class CStdoutFifo {
 public:
  CStdoutFifo() : path_(dir_.File("stdout.fifo")) {
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    readFd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readFd_ >= 0) reader_ = std::thread([this] { ReadLoop(); });
  }
  ~CStdoutFifo() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) close(readFd_);
  }
  bool ok() const { return readFd_ >= 0; }

  // Put before the host's command: the same process (exec), stdout on the
  // FIFO.
  std::vector<std::string> Prefix() const {
    return {"/bin/sh", "-c", "exec \"$0\" \"$@\" > '" + path_ + "'"};
  }

  // Stops taking anything: once this returns, nothing more is read until
  // Resume.
  void Pause() {
    std::lock_guard<std::mutex> guard(readLock_);
    paused_ = true;
  }
  void Resume() {
    std::lock_guard<std::mutex> guard(readLock_);
    paused_ = false;
  }

  // Fills the FIFO's buffer to the last few bytes, from a writer of the
  // test's own (non-blocking, so that the host's writer is left blocking):
  // the host's next line finds no room. Returns the bytes written.
  size_t Fill() {
    int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // Shorter than any status line: the room left cannot take one.
    static const char kFiller[] = "filler.........\n";
    size_t total = 0;
    for (;;) {
      ssize_t n = write(fd, kFiller, sizeof kFiller - 1);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    close(fd);
    return total;
  }

  // Waits until a kept line contains `text`; its index, or -1 after `ms`.
  int WaitForLine(const std::string& text, int ms) {
    std::unique_lock<std::mutex> guard(linesLock_);
    int found = -1;
    changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] {
      for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(linesLock_);
    return lines_;
  }
  std::string Tail(size_t n = 30) {
    std::vector<std::string> lines = Lines();
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
      out += lines[i].substr(0, 200) + "\n";
    return out;
  }

 private:
  void ReadLoop() {
    char buffer[65536];
    while (!stop_) {
      pollfd p{readFd_, POLLIN, 0};
      poll(&p, 1, 20);
      std::lock_guard<std::mutex> guard(readLock_);
      if (paused_) continue;
      ssize_t n = read(readFd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buffer[i];
        if (c == '\n') {
          Keep();
        } else if (c != 'x' || !partial_.empty()) {
          // A status line may come after the batch file's filler in the
          // middle of its output: the filler before it is left out.
          partial_.push_back(c);
        }
      }
    }
  }
  void Keep() {
    std::string line;
    line.swap(partial_);
    if (line.empty() || line.rfind("filler", 0) == 0) return;
    std::lock_guard<std::mutex> guard(linesLock_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }

  CScratchDir dir_;
  std::string path_;
  int readFd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex readLock_;
  bool paused_ = false;
  std::string partial_;
  std::mutex linesLock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Open descriptors of a process.
int DescriptorCount(pid_t pid) {
  return static_cast<int>(CScratchDir::ListPath("/proc/" + std::to_string(pid) + "/fd").size());
}

// Asks the module's pipe (a socket in the working directory) and returns
// what came back before the host closed the connection.
std::string AskPipe(const std::string& socketPath, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "(no socket)";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    reply = std::string("(cannot connect: ") + std::strerror(errno) + ")";
  } else if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    reply = "(cannot send)";
  } else {
    int64_t end = testsupport::NowMs() + 60000;
    char buffer[256];
    while (testsupport::NowMs() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// N of a host line "YYYY-MM-DD HH:MM:SS zodivev: N status lines dropped",
// exactly that; -1 for any other line.
int DroppedCount(const std::string& line) {
  static const std::string kHead = "zodivev: ", kTail = " status lines dropped";
  constexpr size_t kStamp = 20;  // "YYYY-MM-DD HH:MM:SS "
  if (line.size() <= kStamp + kHead.size() + kTail.size()) return -1;
  for (size_t i = 0; i < kStamp; ++i) {
    char want = "0000-00-00 00:00:00 "[i];
    bool digit = want == '0';
    if (digit ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != want) return -1;
  }
  if (line.compare(kStamp, kHead.size(), kHead) != 0) return -1;
  if (line.compare(line.size() - kTail.size(), kTail.size(), kTail) != 0) return -1;
  std::string number =
      line.substr(kStamp + kHead.size(), line.size() - kTail.size() - kStamp - kHead.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(number);
}

// The soft and hard limits of open files in a /proc/PID/limits text, as
// "SOFT HARD".
std::string OpenFilesLimit(const std::string& limits) {
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// The event's status line names its first field: "Melder <i>".
int EventIndex(const std::string& line) {
  size_t at = line.find("Melder ");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 7);
}

TEST(OutputFaults, AStdoutNobodyReadsCostsStatusLinesButNoAck) {
  CStdoutFifo out;
  ASSERT_TRUE(out.ok());
  CHostSetup setup;
  setup.prefix = out.Prefix();
  // A small queue, so that a few dozen events overflow it.
  setup.extraArgs = {"--status-queue", "8"};
  CFaultHost run(setup);
  ASSERT_GE(out.WaitForLine("Waiting for incoming data", 60000), 0) << out.Tail() << run.Tail();
  out.Pause();
  ASSERT_GT(out.Fill(), 0u);

  constexpr int kFrames = 50;
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(run.Exchange(AlarmFrame("Melder " + std::to_string(i)), 60000))
        << "frame " << i << " got no ACK while nobody read stdout";
  EXPECT_EQ(run.panel->Count(reliability::kAck), static_cast<size_t>(kFrames));
  EXPECT_EQ(run.EventFiles(".ALR").size(), static_cast<size_t>(kFrames));

  // Once stdout is read again, the lines that waited come, and then the
  // count of those that did not fit.
  out.Resume();
  int at = out.WaitForLine("status lines dropped", 60000);
  ASSERT_GE(at, 0) << out.Tail();
  const std::string counted = out.Lines()[static_cast<size_t>(at)];
  const int dropped = DroppedCount(counted);
  ASSERT_NE(dropped, -1) << "not \"<date> <time> zodivev: N status lines dropped\": " << counted;
  EXPECT_GT(dropped, 0);
  // The events' lines that were kept stand in their order; with those that
  // were dropped, they are all the events (and perhaps the pipe's "Ready."
  // that came after the link was up).
  int kept = 0, last = -1;
  std::vector<std::string> lines = out.Lines();
  for (const std::string& line : lines) {
    int i = EventIndex(line);
    if (i < 0) continue;
    EXPECT_GT(i, last) << "out of order: " << line;
    last = i;
    ++kept;
  }
  EXPECT_GE(kept + dropped, kFrames) << out.Tail(80);
  EXPECT_LE(kept + dropped, kFrames + 1) << out.Tail(80);
  EXPECT_EQ(out.WaitForLine("status lines dropped", 0), at) << "the count is said once";
  EXPECT_TRUE(run.Alive()) << run.Tail();
}

TEST(OutputFaults, TheHostStopsAtOnceWithStdoutStalledAndSaysAllWhenRead) {
  struct CCase {
    const char* legend;
    bool stalled;
  };
  for (const CCase& c : {CCase{"stdout read: every line comes, the last one included", false},
                         CCase{"stdout stalled: the end does not wait for it", true}}) {
    SCOPED_TRACE(c.legend);
    CStdoutFifo out;
    ASSERT_TRUE(out.ok());
    CHostSetup setup;
    setup.prefix = out.Prefix();
    CFaultHost run(setup);
    ASSERT_GE(out.WaitForLine("Waiting for incoming data", 60000), 0) << out.Tail();
    if (c.stalled) {
      out.Pause();
      ASSERT_GT(out.Fill(), 0u);
    }
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(run.Exchange(AlarmFrame("Melder " + std::to_string(i)), 60000)) << i;
    // Within the fixture's bound of 30 s, and not by the kill that follows
    // a missed bound.
    int status = run.host->Stop(SIGTERM, 60000);
    ASSERT_NE(status, -1) << "the host did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!c.stalled) {
      EXPECT_GE(out.WaitForLine("Melder 2", 60000), 0) << out.Tail();
      EXPECT_GE(out.WaitForLine("SIGTERM received, stopping", 60000), 0) << out.Tail();
    }
  }
}

TEST(OutputFaults, ABatchFilePrintingAMebibyteIntoAStalledStdoutBlocksOnlyItself) {
  CStdoutFifo out;
  ASSERT_TRUE(out.ok());
  CHostSetup setup;
  setup.prefix = out.Prefix();
  // The batch file's output is the host's stdout, as it inherits it.
  setup.batch = std::string(testsupport::kRecordingBatch) +
                "echo $$ >> pids.txt\nhead -c 1048576 /dev/zero | tr '\\000' x\n";
  CFaultHost run(setup);
  CChildKiller children(&run);
  ASSERT_GE(out.WaitForLine("Waiting for incoming data", 60000), 0) << out.Tail();
  out.Pause();

  constexpr int kFrames = 20;
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(run.Exchange(AlarmFrame("Melder " + std::to_string(i)), 60000))
        << "frame " << i << " got no ACK while batch files filled stdout";
  EXPECT_EQ(run.EventFiles(".ALR").size(), static_cast<size_t>(kFrames));
  EXPECT_TRUE(run.WaitCalls(kFrames)) << run.Calls().size();
  EXPECT_TRUE(WaitUntil([&] { return children.Pids().size() == kFrames; }, 60000));

  // Read again, the batch files finish, are reaped, and no status line was
  // lost: the queue held them all meanwhile.
  out.Resume();
  for (pid_t pid : children.Pids())
    EXPECT_TRUE(WaitUntil([&] { return children.Reaped(pid); }, 60000))
        << pid << " left as state " << CChildKiller::State(pid);
  EXPECT_GE(out.WaitForLine("Melder " + std::to_string(kFrames - 1), 60000), 0) << out.Tail();
  int events = 0;
  for (const std::string& line : out.Lines())
    if (EventIndex(line) >= 0) ++events;
  EXPECT_EQ(events, kFrames) << out.Tail();
  EXPECT_EQ(out.WaitForLine("status lines dropped", 0), -1) << out.Tail();
  EXPECT_TRUE(run.Alive()) << run.Tail();
}

TEST(OutputFaults, HungBatchFilesUnderALimitOf64DescriptorsCostNoEventItsFiles) {
  CHostSetup setup;
  // prlimit sets the limit and runs the host in its place.
  setup.prefix = {"/usr/bin/prlimit", "--nofile=64:64"};
  setup.batch = std::string(testsupport::kRecordingBatch) + "echo $$ >> pids.txt\nexec sleep 600\n";
  CFaultHost run(setup);
  CChildKiller children(&run);
  ASSERT_TRUE(run.WaitLinkUp()) << run.Tail();
  const pid_t host = run.host->pid();
  const std::string limits = testsupport::ReadProcFile("/proc/" + std::to_string(host) + "/limits");
  ASSERT_EQ(OpenFilesLimit(limits), "64 64") << "the limit is not the host's:\n" << limits;
  const int before = DescriptorCount(host);

  constexpr int kFrames = 100;
  int most = before;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(run.Exchange(AlarmFrame("Melder " + std::to_string(i)), 60000))
        << "frame " << i << " got no ACK\n"
        << run.Tail();
    most = std::max(most, DescriptorCount(host));
  }
  EXPECT_EQ(run.panel->Count(reliability::kAck), static_cast<size_t>(kFrames));
  EXPECT_EQ(run.EventFiles(".ALR").size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(run.EventFiles(".MSG").size(), static_cast<size_t>(kFrames));
  EXPECT_TRUE(WaitUntil([&] { return children.Pids().size() == kFrames; }, 60000))
      << children.Pids().size();
  for (pid_t pid : children.Pids()) EXPECT_NE(CChildKiller::State(pid), 0) << pid << " should run";
  most = std::max(most, DescriptorCount(host));
  // The pipe needs descriptors of its own, as every event file does.
  EXPECT_EQ(AskPipe(run.dir.File("ORVALDIX.pipe"), "STATUS\n"), "ERROR: unknown request");
  // A few pidfds for the children watched: nowhere near one per child.
  EXPECT_LE(most, before + 16) << "descriptors before: " << before << ", at most: " << most;
  EXPECT_TRUE(run.Alive()) << run.Tail();
  // Killed, every child is reaped by the host.
  children.KillAndWaitReaped();
}

}  // namespace
