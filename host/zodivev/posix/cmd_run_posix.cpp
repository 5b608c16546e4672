// SPDX-License-Identifier: Apache-2.0
// zodivev run's POSIX primitives (run_system.h): the stop signals as a
// signalfd, systemd's readiness, status and watchdog, the working folder
// watched by its path, the status socket and the line trace.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "frame/host/zodivev.h"
#include "host/lib/clock.h"
#include "host/lib/line_trace.h"
#include "host/lib/port_state.h"
#include "host/lib/status_lines.h"
#include "host/lib/status_socket.h"
#include "host/zodivev/check.h"
#include "host/zodivev/module_loader.h"
#include "host/zodivev/pipe_server.h"
#include "host/zodivev/posix/workdir_watch.h"
#include "host/zodivev/run_modules.h"
#include "host/zodivev/run_options.h"
#include "host/zodivev/run_system.h"
#include "orvaldix_version.h"
#include "platform/posix/eintr.h"

namespace zodivev {

const CRunWords kRunWords = {"ORVALDIX.so", "Ctrl-C or SIGTERM"};

void SetEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

bool HasLogFolder() {
  DIR* d = opendir(".");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, "log") == 0 && check::IsDirectory(e->d_name)) found = true;
  }
  closedir(d);
  return found;
}

// With the mode the umask leaves, as the batch files' own folders.
bool MakeLogFolder(std::string* error, bool* nameTaken) {
  if (mkdir("LOG", 0777) == 0) return true;
  const int err = errno;
  *error = std::strerror(err);
  *nameTaken = err == EEXIST;
  return false;
}

bool RefuseRunOptions(const CRunOptions&) { return true; }

std::string RunPipePath(const CRunOptions& options, const std::string& baseName) {
  return options.runDir + "/" + baseName + ".pipe";
}

namespace {

// The working folder's absolute path as given, without "/." at its end.
std::string WorkdirPath(const std::string& dir) {
  std::string path = AbsolutePath(dir);
  while (path.size() > 1 && (path.back() == '/' || (path.size() > 2 && path.ends_with("/."))))
    path.erase(path.back() == '/' ? path.size() - 1 : path.size() - 2);
  return path;
}

// The working folder, watched by its path from the run's start.
CWorkdirWatch g_workdir("");
// The signals the main thread waits for (TakeStopSignals).
sigset_t g_waited;

// A port that no waiting mends wakes the main thread with this signal, so
// that the run ends at once rather than at its next look.
constexpr int kPortFaultSignal = SIGUSR1;
pthread_t g_mainThread;
void WakeForPortFault() { pthread_kill(g_mainThread, kPortFaultSignal); }

// How soon the main thread looks at the ports again while one is stuck (to
// say when it is read again) or none is made yet.
constexpr int64_t kLookMs = 1000;
constexpr int64_t kLookSlackMs = 50;
// A module counts as stuck when its port has not returned from a Read, nor
// tried to open, for half the watchdog interval: the pings then stop and
// the service manager restarts the host within another interval. Never less
// than this, though: a loop's pass includes a frame's handling, which syncs
// files to disk and on a busy machine takes up to a second or so.
constexpr int64_t kLeastStallMs = 2000;

std::string PortLabel(const CPortState& p) {
  return "port " + p.port + (p.module.empty() ? "" : " of " + p.module);
}

// Looks at the ports when a look is due: tells the service manager how each
// fares (STATUS=, only when it changed) and pings its watchdog only while
// every module makes progress, saying once when that stops and when it
// comes back. Due: the next ping (WatchdogSec/2), the moment the port that
// made progress longest ago would count as stuck (a read counts as progress
// until its own deadline), or a second on while one is stuck.
class CServiceWatch {
 public:
  explicit CServiceWatch(uint64_t watchdogUsec) : watchdogUsec_(watchdogUsec) {
    stallMs_ = std::max<int64_t>(static_cast<int64_t>(watchdogUsec / 2000), kLeastStallMs);
    nextPingMs_ = NowMs();
  }

  // When the next Look is due (NowMs).
  int64_t NextMs() const { return nextLookMs_; }

  void Look() {
    const std::vector<CPortState> ports = PortStates();
    std::string status;
    const CPortState* stuck = nullptr;
    int64_t untilStuck = INT64_MAX / 2;
    for (const CPortState& p : ports) {
      status += (status.empty() ? "" : " | ") + DescribePort(p);
      if (p.msSinceProgress > stallMs_ && stuck == nullptr) stuck = &p;
      untilStuck = std::min(untilStuck, stallMs_ - p.msSinceProgress + p.msAliveFor);
    }
    if (status.empty()) status = "no port opened yet";
    if (status != status_) {
      status_ = status;
      sd_notify(0, ("STATUS=" + status).c_str());
    }
    if (stuck != nullptr && !stalled_) {
      stalled_ = true;
      std::string text = "warning: nothing has returned from a read of " + PortLabel(*stuck) +
                         " for " + std::to_string(stuck->msSinceProgress / 1000) +
                         " s: its receive loop is stuck";
      if (watchdogUsec_ > 0) text += "; the watchdog pings stop, so the service is restarted";
      PrintStatus("zodivev", text.c_str());
    } else if (stuck == nullptr && stalled_) {
      stalled_ = false;
      PrintStatus("zodivev", watchdogUsec_ > 0
                                 ? "every port is read again; the watchdog pings go on"
                                 : "every port is read again");
    }
    const int64_t now = NowMs();
    if (watchdogUsec_ > 0 && !stalled_ && now >= nextPingMs_) {
      sd_notify(0, "WATCHDOG=1");
      nextPingMs_ = now + std::max<int64_t>(1, static_cast<int64_t>(watchdogUsec_ / 2000));
    }
    // A little after the moment: the read whose time-out ends then has
    // returned, and the next has begun to wait, by the time of the look.
    nextLookMs_ = stalled_ || ports.empty() ? now + kLookMs : now + untilStuck + kLookSlackMs;
    if (watchdogUsec_ > 0) nextLookMs_ = std::min(nextLookMs_, std::max(nextPingMs_, now + 1));
  }

 private:
  uint64_t watchdogUsec_;
  int64_t stallMs_;
  int64_t nextPingMs_;
  int64_t nextLookMs_ = 0;
  bool stalled_ = false;
  std::string status_;
};

// Blocks the stop signals and the port fault's wake-up for every thread to
// come: the main thread waits for them. Before any thread starts.
void BlockStopSignals() {
  // The workers inherit this mask: only the main thread takes the stop
  // signals. A client that leaves early must not kill the host with SIGPIPE.
  sigemptyset(&g_waited);
  for (int taken : {SIGINT, SIGTERM, kPortFaultSignal}) sigaddset(&g_waited, taken);
  pthread_sigmask(SIG_BLOCK, &g_waited, nullptr);
  g_mainThread = pthread_self();
  SetPortFaultNotifier(&WakeForPortFault);
  signal(SIGPIPE, SIG_IGN);
}

// The ends that run no code of the host's own but a signal handler: the
// watchdog's (systemd sends SIGABRT), an abort, a crash. Each gives the
// ports up (see ReleasePorts) and then ends as it would have without it: a
// fault returns to the faulting instruction with the earlier handler in
// place (a sanitizer's report stays whole), an abort is raised again.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_earlier[std::size(kFatalSignals)];

void ReleaseOnFatalSignal(int sig) {
  ReleasePorts();
  for (size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) sigaction(sig, &g_earlier[i], nullptr);
  if (sig == SIGABRT) raise(sig);
}

// Every way out of the run gives up the ports' exclusive hold: the stop
// signals and a port's fault through EndRun, a failed start and a module's
// exit() through atexit, the rest through ReleaseOnFatalSignal.
void ReleasePortsOnEveryEnd() {
  std::atexit([] { ReleasePorts(); });
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = &ReleaseOnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    sigaction(kFatalSignals[i], &action, &g_earlier[i]);
  }
}

// poll, again when a signal cut it short, with what is left of `ms`.
int RetryPoll(pollfd* fds, int count, int64_t ms) {
  const int64_t endMs = NowMs() + ms;
  return platform::RetryOnEintr([&] {
    const int64_t left = std::max<int64_t>(0, endMs - NowMs());
    return poll(fds, static_cast<nfds_t>(count),
                static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
  });
}

// Keeps the service manager told and the working folder entered until a
// stop signal comes (its number returned), or a port fails for good (0).
int WaitForSignal(const sigset_t& waited, CWorkdirWatch* workdir) {
  // Under systemd (Type=notify): ready once every module has started; the
  // status and, with WatchdogSec=, the pings come from CServiceWatch.
  // Without NOTIFY_SOCKET these calls do nothing.
  sd_notify(0, "READY=1");
  uint64_t watchdogUsec = 0;
  if (sd_watchdog_enabled(0, &watchdogUsec) <= 0) watchdogUsec = 0;
  CServiceWatch watch(watchdogUsec);
  // The stop signals and the port fault's wake-up come as a descriptor
  // beside the folder's, so that one wait serves both and ends only when
  // something is due: no look on a timer while nothing is.
  const int signals = signalfd(-1, &waited, SFD_CLOEXEC);
  if (signals < 0) {
    PrintStatus("zodivev",
                (std::string("cannot wait for the stop signals: signalfd: ") + std::strerror(errno))
                    .c_str());
    EndRun(2);
  }
  for (;;) {
    if (std::string fault; PortFault(&fault, 0)) return 0;
    int64_t now = NowMs();
    if (now >= watch.NextMs()) watch.Look();
    if (workdir->Look(now)) MakeMissingLogFolder();
    now = NowMs();
    const int64_t waitMs = std::max<int64_t>(0, std::min(watch.NextMs(), workdir->NextMs()) - now);
    pollfd wanted[2] = {{signals, POLLIN, 0}, {workdir->Fd(), POLLIN, 0}};
    if (RetryPoll(wanted, workdir->Fd() >= 0 ? 2 : 1, waitMs) <= 0) continue;
    if ((wanted[1].revents & POLLIN) != 0) workdir->Changed(NowMs());
    signalfd_siginfo got{};
    if ((wanted[0].revents & POLLIN) != 0 && read(signals, &got, sizeof got) == sizeof got &&
        (got.ssi_signo == SIGINT || got.ssi_signo == SIGTERM))
      return static_cast<int>(got.ssi_signo);
  }
}

}  // namespace

bool TakeStopSignals() {
  BlockStopSignals();
  ReleasePortsOnEveryEnd();
  return true;
}

bool EnterWorkingFolder(const std::string& path, std::string* error) {
  // The folder is watched by this path: made again, it is entered again.
  g_workdir = CWorkdirWatch(WorkdirPath(path));
  if (chdir(path.c_str()) == 0) return true;
  *error = std::strerror(errno);
  return false;
}

std::string DefaultWindowsDir() { return AbsolutePath("."); }

bool StartRunTrace(const CRunOptions& options) {
  if (options.trace.empty()) return true;
  std::string error;
  if (StartLineTrace(options.trace, options.traceQueue, &error)) return true;
  cmdline::Complain("run: --trace " + options.trace + ": " + error);
  return false;
}

// Serves the status socket (unless --status-socket "" turned it off), in
// the run folder unless one was given. Before the modules start, so that a
// client sees their start too. false, told with Complain, when it cannot.
bool ServeStatus(const CRunOptions& options, const std::vector<CLoadedModule>& modules) {
  char cwd[4096];
  SetStatusHost(ORVALDIX_VERSION, getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".");
  for (const CLoadedModule& m : modules) SetStatusModuleFile(m.baseName, m.path);
  std::string runDir = options.runDir;
  if (runDir.size() > 2 && runDir.compare(runDir.size() - 2, 2, "/.") == 0)
    runDir.resize(runDir.size() - 2);
  const std::string statusPath =
      options.statusSocketGiven ? options.statusSocket : runDir + "/" + kStatusSocketName;
  if (std::string error; !statusPath.empty() && !StartStatusSocket(statusPath, &error)) {
    cmdline::Complain("run: " + error);
    return false;
  }
  return true;
}

int EndRun(int exitCode) {
  ReleasePorts();
  ClosePipes();
  StopStatusSocket();
  FlushLineTrace();
  FlushStatus();
  _exit(exitCode);
}

CRunStop WaitForStop() {
  const int signalNumber = WaitForSignal(g_waited, &g_workdir);
  if (signalNumber == 0) return CRunStop{true, ""};
  return CRunStop{false, signalNumber == SIGTERM ? "SIGTERM received" : "SIGINT received"};
}

void TellStopping(const std::string& status) {
  sd_notify(0, ("STOPPING=1" + (status.empty() ? "" : "\nSTATUS=" + status)).c_str());
}

}  // namespace zodivev
