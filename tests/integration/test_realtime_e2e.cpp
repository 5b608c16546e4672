// SPDX-License-Identifier: Apache-2.0
// zodivev run --realtime from outside: the option's values, which threads the
// real host raises (read from /proc), the priority its children start at
// (recorded by the batch file and kjarun.cmd themselves), and the one line
// that says why when the system refuses the priority.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CHostOptions;
using testsupport::CHostRun;
using testsupport::Layout1Frame;

struct CThreadSched {
  std::string tid;
  int policy = -1;    // 0 SCHED_OTHER, 1 SCHED_FIFO
  int priority = -1;  // the real-time priority, 0 for SCHED_OTHER
};

// Every thread of `pid` with its policy, from /proc/PID/task/TID/stat:
// rt_priority and policy are its fields 40 and 41.
std::vector<CThreadSched> Threads(pid_t pid) {
  std::vector<CThreadSched> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const std::string& tid : testsupport::CScratchDir::ListPath(tasks)) {
    std::string stat = testsupport::ReadProcFile(tasks + "/" + tid + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;  // from field 3 (the state) on
    size_t at = close + 2;
    while (at < stat.size()) {
      size_t end = stat.find(' ', at);
      if (end == std::string::npos) end = stat.size();
      fields.push_back(stat.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() < 39) continue;
    threads.push_back({tid, std::stoi(fields[38]), std::stoi(fields[37])});
  }
  return threads;
}

std::vector<CThreadSched> FifoThreads(pid_t pid) {
  std::vector<CThreadSched> fifo;
  for (const CThreadSched& t : Threads(pid))
    if (t.policy == SCHED_FIFO) fifo.push_back(t);
  return fifo;
}

std::string Describe(pid_t pid) {
  std::string text;
  for (const CThreadSched& t : Threads(pid))
    text += t.tid + ": policy " + std::to_string(t.policy) + " priority " +
            std::to_string(t.priority) + "\n";
  return text;
}

// Whether this test, as it runs, may have SCHED_FIFO at `priority` (root
// outside a container may; a sandbox may not). Tried on a thread of its own.
bool FifoGrantable(int priority, std::string* why) {
  int err = 0;
  try {
    std::thread probe([&] {
      sched_param p{};
      p.sched_priority = priority;
      err = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0 ? 0 : errno;
    });
    probe.join();
  } catch (const std::system_error& e) {
    err = e.code().value();
  }
  if (err != 0) *why = std::string("SCHED_FIFO cannot be had here: ") + std::strerror(err);
  return err == 0;
}

// A child's own record of its scheduling, one chrt line per call.
constexpr char kRecordPolicy[] = "#!/bin/sh\nchrt -p $$ | head -n 1 >> %s\n";
std::string Recorder(const std::string& file) {
  char text[128];
  std::snprintf(text, sizeof text, kRecordPolicy, file.c_str());
  return text;
}

struct CExit {
  int code = -1;
  std::string output;
};

CExit RunProgramAs(const std::vector<std::string>& launcher, const std::vector<std::string>& args) {
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), args.begin(), args.end());
  CChild child(argv);
  int status = child.Wait(60000);
  CExit r;
  r.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.output = child.Output();
  return r;
}

CExit RunHost(const std::vector<std::string>& args) {
  return RunProgramAs({testsupport::HostPath()}, args);
}

TEST(Realtime, BadPriorityIsRefusedWithTheRange) {
  struct CCase {
    const char* legend;
    const char* word;
    const char* named;  // what the message quotes
  } cases[] = {
      {"zero is no SCHED_FIFO priority", "--realtime=0", "(got '0')"},
      {"above the range", "--realtime=100", "(got '100')"},
      {"far above the range", "--realtime=99999999999999999999", "(got '99999999999999999999')"},
      {"negative", "--realtime=-5", "(got '-5')"},
      {"not a number", "--realtime=high", "(got 'high')"},
      {"a number with a tail", "--realtime=10x", "(got '10x')"},
      {"a blank before the number", "--realtime= 10", "(got ' 10')"},
      {"an abbreviation with a bad value", "--real=0", "(got '0')"},
  };
  testsupport::CScratchDir dir;
  for (const char* command : {"run", "check"}) {
    for (const CCase& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.legend);
      CExit r = RunHost({command, "--workdir", dir.path(), c.word, testsupport::ModulePath()});
      EXPECT_EQ(r.code, 2) << r.output;
      EXPECT_NE(r.output.find("--realtime takes a SCHED_FIFO priority from 1 to 99, 10 when left "
                              "out " +
                              std::string(c.named)),
                std::string::npos)
          << r.output;
    }
  }
  // "--realtime=" alone: a value meant and forgotten.
  CExit r = RunHost({"run", "--workdir", dir.path(), "--realtime=", testsupport::ModulePath()});
  EXPECT_EQ(r.code, 2) << r.output;
  EXPECT_NE(r.output.find("option --realtime= has no value after '='"), std::string::npos)
      << r.output;
  EXPECT_TRUE(dir.List().empty()) << "a refused option started nothing";
}

// Waits until the receive thread has used the port: its greeting reached
// the panel.
bool GreetingCame(CHostRun& run) {
  std::string got;
  return testsupport::WaitUntil([&] {
    got += run.pty.ReadFor(50);
    return !got.empty();
  });
}

TEST(Realtime, OnlyTheLineThreadsAreRaisedAndChildrenStartNormal) {
  std::string why;
  if (!FifoGrantable(12, &why)) GTEST_SKIP() << why;
  CHostOptions options;
  options.extraArgs = {"--realtime=12"};
  // Timeout 0: the watchdog writes its first wake-up telegram within some
  // seconds, and with SleepAfterAlarm 0 runs kjarun.cmd every second.
  CHostRun run("[WatchDog]\nTimeout=0\nSleepAfterAlarm=0\n", options);
  run.dir.Write("ORVALDIX.BAT", Recorder("batch.txt"), 0755);
  run.dir.Write("kjarun.cmd", Recorder("alarm.txt"), 0755);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  EXPECT_GE(run.host->WaitForLine("real-time: each module's receive and watchdog threads run "
                                  "under SCHED_FIFO at priority 12",
                                  60000),
            0)
      << run.host->Output();
  const pid_t pid = run.host->pid();

  // The receive thread, then the watchdog at its first wake-up telegram.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FifoThreads(pid).size() == 2; }))
      << Describe(pid);
  for (const CThreadSched& t : FifoThreads(pid)) EXPECT_EQ(t.priority, 12) << Describe(pid);
  // The rest: the main thread, the port worker, the status writer, the
  // pipe's, the reaper: normal.
  std::vector<CThreadSched> all = Threads(pid);
  EXPECT_GE(all.size(), 4u) << Describe(pid);
  for (const CThreadSched& t : all)
    EXPECT_TRUE(t.policy == SCHED_FIFO || (t.policy == SCHED_OTHER && t.priority == 0))
        << Describe(pid);

  // A batch file, started by the receive thread.
  run.pty.Write(Layout1Frame(0x01, 0x12, "Melder 1", "Halle 3", ""));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !run.dir.Read("batch.txt").empty(); }))
      << run.host->Output();
  EXPECT_NE(run.dir.Read("batch.txt").find("current scheduling policy: SCHED_OTHER"),
            std::string::npos)
      << run.dir.Read("batch.txt");
  // kjarun.cmd, started by the watchdog once it is raised: a call that
  // began after the raise.
  run.dir.Write("alarm.txt", "");
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return testsupport::CompleteLines(run.dir.Read("alarm.txt")).size() >= 2;
  })) << run.host->Output();
  for (const std::string& line : testsupport::CompleteLines(run.dir.Read("alarm.txt")))
    EXPECT_NE(line.find("current scheduling policy: SCHED_OTHER"), std::string::npos) << line;
  // The children's threads inside the host stayed normal too.
  EXPECT_EQ(FifoThreads(pid).size(), 2u) << Describe(pid);
}

TEST(Realtime, RefusedPrioritySaysWhyAndTheHostRunsOn) {
  struct CCase {
    const char* legend;
    std::vector<std::string> launcher;
    bool asNobody;
    bool granted;
    const char* said;
  } cases[] = {
      {"root without CAP_SYS_NICE, RLIMIT_RTPRIO 0",
       {"/usr/bin/prlimit", "--rtprio=0:0", "/usr/bin/setpriv", "--bounding-set=-sys_nice",
        "--inh-caps=-sys_nice"},
       false,
       false,
       "warning: --realtime=10 refused: not permitted: the host lacks CAP_SYS_NICE and its "
       "RLIMIT_RTPRIO is 0 (ulimit -r), below 10; raise the limit (LimitRTPRIO=10 in a systemd "
       "unit"},
      {"an unprivileged user, RLIMIT_RTPRIO 0",
       {"/usr/bin/prlimit", "--rtprio=0:0"},
       true,
       false,
       "warning: --realtime=10 refused: not permitted: the host lacks CAP_SYS_NICE and its "
       "RLIMIT_RTPRIO is 0 (ulimit -r), below 10"},
      {"an unprivileged user, RLIMIT_RTPRIO 5 below the priority",
       {"/usr/bin/prlimit", "--rtprio=5:5"},
       true,
       false,
       "warning: --realtime=10 refused: not permitted: the host lacks CAP_SYS_NICE and its "
       "RLIMIT_RTPRIO is 5 (ulimit -r), below 10"},
      {"an unprivileged user with RLIMIT_RTPRIO 10, as the service unit grants it",
       {"/usr/bin/prlimit", "--rtprio=10:10"},
       true,
       true,
       "real-time: each module's receive and watchdog threads run under SCHED_FIFO at priority "
       "10"},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.legend);
    std::string why;
    if (c.granted && !FifoGrantable(10, &why)) {
      std::printf("skipped: %s: %s\n", c.legend, why.c_str());
      continue;
    }
    // A limit above this test's own hard limit takes a privilege that a
    // sandbox may withhold even from root.
    CExit limit = RunProgramAs(c.launcher, {"/bin/true"});
    if (limit.code != 0) {
      std::printf("skipped: %s: the limit cannot be set here: %s\n", c.legend,
                  limit.output.c_str());
      continue;
    }
    CHostOptions options;
    options.extraArgs = {"--realtime"};
    options.launcher = c.launcher;
    options.asNobody = c.asNobody;
    CHostRun run("", options);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    ASSERT_TRUE(GreetingCame(run)) << run.host->Output();
    EXPECT_GE(run.host->WaitForLine(c.said, 60000), 0) << run.host->Output();
    const pid_t pid = run.host->pid();
    if (c.granted) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return FifoThreads(pid).size() == 1; }))
          << Describe(pid);
      continue;
    }
    // One line says it, and no thread got the priority.
    size_t said = 0;
    for (const std::string& line : run.host->Lines())
      if (line.find("--realtime") != std::string::npos) ++said;
    EXPECT_EQ(said, 1u) << run.host->Output();
    EXPECT_TRUE(FifoThreads(pid).empty()) << Describe(pid);
    // The host runs on: an event reaches the batch file as ever.
    run.pty.Write(Layout1Frame(0x01, 0x12, "Melder 1", "Halle 3", ""));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return run.Calls().size() == 1; }))
        << run.host->Output();
  }
}

// CPU time that `pid` has had, in nanoseconds (its schedstat's first field).
int64_t CpuNs(pid_t pid) {
  std::string stat = testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/schedstat");
  return stat.empty() ? -1 : std::stoll(stat);
}

// The CPU time of every thread of the process `pid`.
int64_t ProcessCpuNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  int64_t sum = 0;
  for (const std::string& tid : testsupport::CScratchDir::ListPath(tasks)) {
    const std::string stat = testsupport::ReadProcFile(tasks + "/" + tid + "/schedstat");
    if (!stat.empty()) sum += std::stoll(stat);
  }
  return sum;
}

// The share of one CPU that `pid` gets: its CPU time over the wall-clock
// time it took to get `cpuNs` of it.
double CpuShare(pid_t pid, int64_t cpuNs) {
  const int64_t cpu0 = CpuNs(pid), wall0 = testsupport::NowMs();
  testsupport::WaitUntil([&] { return CpuNs(pid) - cpu0 >= cpuNs; }, 300000);
  const int64_t wallMs = std::max<int64_t>(1, testsupport::NowMs() - wall0);
  return static_cast<double>(CpuNs(pid) - cpu0) / 1e6 / static_cast<double>(wallMs);
}

// Writes bytes that are no part of a frame to the panel's end for as long
// as it lives, from a thread on `cpu`, as fast as the line takes them.
class CFlood {
 public:
  CFlood(int master, int cpu) : master_(master) {
    thread_ = std::thread([this, cpu] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
      // Not blocking: the count stays true to what the line took.
      const int flags = fcntl(master_, F_GETFL);
      fcntl(master_, F_SETFL, flags | O_NONBLOCK);
      const std::string bytes(256, 'x');
      while (!stop_.load()) {
        pollfd p{master_, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) {
          full_.store(true);
          continue;
        }
        ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n > 0) written_.fetch_add(n);
        if (n < 0 && errno == EAGAIN) full_.store(true);
      }
      fcntl(master_, F_SETFL, flags);
    });
  }
  ~CFlood() {
    stop_.store(true);
    thread_.join();
  }
  // Whether the line has been full: the host reads no faster than it comes.
  bool Full() const { return full_.load(); }
  int64_t Written() const { return written_.load(); }

 private:
  int master_;
  std::atomic<bool> stop_{false}, full_{false};
  std::atomic<int64_t> written_{0};
  std::thread thread_;
};

TEST(Realtime, AFloodLeavesANormalProcessItsShareOfTheCpu) {
  std::string why;
  if (!FifoGrantable(10, &why)) GTEST_SKIP() << why;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU only: the flood's writer would share the host's";
  const std::string hostCpu = std::to_string(cpus.back());

  // The host and a busy loop share one CPU; the flood comes from another.
  CHostOptions options;
  options.extraArgs = {"--realtime"};
  options.launcher = {"/usr/bin/taskset", "-c", hostCpu};
  CHostRun run("", options);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  ASSERT_TRUE(GreetingCame(run)) << run.host->Output();
  CChild busy({"/usr/bin/taskset", "-c", hostCpu, "/bin/sh", "-c", "while :; do :; done"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CpuNs(busy.pid()) > 0; }));

  // A second of CPU time: long enough to average the scheduler's periods.
  constexpr int64_t kCpuNs = 1000 * 1000000LL;
  const double alone = CpuShare(busy.pid(), kCpuNs);
  CFlood flood(run.pty.master(), cpus.front());
  // Flowing: the line is full (the host reads no faster than the bytes
  // come), or a megabyte went through.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return flood.Full() || flood.Written() > (1 << 20); }));
  const int64_t writtenBefore = flood.Written();
  const int64_t hostCpu0 = ProcessCpuNs(run.host->pid()), wall0 = testsupport::NowMs();
  const double flooded = CpuShare(busy.pid(), kCpuNs);
  const double hostShare = static_cast<double>(ProcessCpuNs(run.host->pid()) - hostCpu0) / 1e6 /
                           static_cast<double>(std::max<int64_t>(1, testsupport::NowMs() - wall0));
  const std::vector<CThreadSched> fifo = FifoThreads(run.host->pid());

  // Without a bound on the receive thread's work it would take the CPU for
  // as long as the bytes come, leaving the busy loop what the kernel's
  // real-time throttling keeps back (5 %). The host's own share is the
  // measure: at its real-time priority it gets what it asks for however
  // busy the machine is, where the busy loop's share also shrinks with
  // every other process that the machine runs on that CPU.
  EXPECT_LE(hostShare, 0.5) << "the host under the flood took " << hostShare
                            << " of its CPU; the busy loop had " << flooded << " (alone " << alone
                            << ")";
  EXPECT_FALSE(fifo.empty()) << "the receive thread was not raised: " << Describe(run.host->pid());
  EXPECT_GT(flood.Written(), writtenBefore) << "the host read nothing of the flood";
  std::printf(
      "busy loop's share of the host's CPU: alone %.2f, under the flood %.2f; the host's own "
      "%.2f; %lld bytes read meanwhile\n",
      alone, flooded, hostShare, static_cast<long long>(flood.Written() - writtenBefore));
  busy.Stop(9);
}

}  // namespace
