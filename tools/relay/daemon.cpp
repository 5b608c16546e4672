// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/daemon.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "tools/relay/event_files.h"
#include "tools/relay/link_health.h"
#include "tools/relay/outbox.h"
#include "tools/relay/reconciler.h"
#include "tools/relay/say.h"
#include "tools/relay/shared.h"
#include "tools/relay/sink.h"

namespace relay {

namespace {

// The outbox, opened and held against a second relay (which would send
// every row twice); 0 or the exit code. Each try at the relay's lock is made
// under the outbox's write lock, held for that moment only (an add waits for
// it). A status looks whether the lock is held by a try of its own, which
// holds it for a moment too: a try that fails is made again for a while
// before another relay counts as running.
int OpenOutboxAlone(const CSettings& s, COutbox* box) {
  std::string lockPath = s.database + ".lock";
  std::string err = box->Open(s.database);
  int lock = -1;
  if (err.empty()) {
    lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);  // held until the end
    if (lock < 0) err = "cannot open the lock " + lockPath + ": " + std::strerror(errno);
  }
  int64_t until = MonotonicMs() + 5000;
  while (err.empty()) {
    bool held = false;
    err = box->Claim([&] {
      if (flock(lock, LOCK_EX | LOCK_NB) == 0) return std::string();
      held = errno == EWOULDBLOCK;
      return "cannot lock " + lockPath + ": " + std::strerror(errno);
    });
    if (!held) break;
    err = MonotonicMs() < until
              ? ""
              : "another relay runs on " + s.database + " (its lock " + lockPath + " is held)";
    if (err.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!err.empty()) {
    Say(Level::kError, "%s", err.c_str());
    return 3;
  }
  return 0;
}

// The signals that end the relay, taken from a descriptor the main loop
// polls instead of by handlers.
int TakeEndingSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &sigs, SFD_CLOEXEC);
}

// The socket the batch files' adds ping; without it new rows wait for the
// next reconciling.
int OpenWakeSocket(const CSettings& s, const std::string& wakePath) {
  int wake = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (wakePath.size() < sizeof a.sun_path) {
    std::memcpy(a.sun_path, wakePath.c_str(), wakePath.size());
    unlink(wakePath.c_str());
    if (bind(wake, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Say(Level::kWarning,
          "cannot make the wake-up socket %s (%s); new rows are found within %d s instead",
          wakePath.c_str(), std::strerror(errno), s.reconcileSeconds);
    }
  }
  return wake;
}

// A thread for each sink of the settings and one for the link's health.
std::vector<std::thread> StartThreads(const CSettings& s, CShared* shared) {
  std::vector<std::thread> threads;
  for (const CSinkKind& kind : SinkKinds()) {
    if (!s.HasSink(kind.name)) continue;
    CSinkEntry::Run run = CSinkEntry::Find(kind.name);
    if (!run) {
      // A sink's file left out of the program's build: said, and the
      // others run.
      Say(Level::kError, "the sink %s is not in this program; its rows wait", kind.name);
      continue;
    }
    int w = shared->NewWaker();
    threads.emplace_back([&s, shared, w, run] { run(s, shared, w); });
  }
  threads.emplace_back([&s, shared] { RunLinkHealth(s, shared); });
  std::string sinks;
  for (auto& k : s.sinks) sinks += (sinks.empty() ? "" : ", ") + k;
  Say(Level::kInfo, "running on %s for the site %s (sinks: %s)", s.database.c_str(), s.site.c_str(),
      sinks.c_str());
  return threads;
}

// Whether the wall clock may be believed: it went as the boot clock since
// the last reading the outbox holds (that survives a restart within one
// boot), and since each look of this run. A step of more than a minute is
// said, and the clock is trusted again after an hour without one.
class CClockTrust {
 public:
  explicit CClockTrust(COutbox* box) : box_(box) {}

  // The step seen since the last reading (negative: back), 0 for none.
  int64_t Check(int64_t wall) {
    int64_t boot = BootSeconds();
    int64_t step = 0;
    if (!started_) {
      started_ = true;
      int64_t w = 0, b = 0;
      // A boot clock below the one recorded is another boot: nothing to compare.
      if (box_->TrustedClock(&w, &b) && boot >= b)
        step = Compare(wall, boot, w, b, "since the relay last ran");
    } else {
      step = Compare(wall, boot, lastWall_, lastBoot_, "while the relay ran");
    }
    lastWall_ = wall;
    lastBoot_ = boot;
    return step;
  }

  bool Trusted() const { return steppedAt_ < 0 || BootSeconds() - steppedAt_ >= kSteadyFor; }

  // The reading of a trusted clock, for the next start to compare with.
  void Record(int64_t wall) {
    if (std::string e = box_->SetTrustedClock(wall, BootSeconds()); !e.empty()) {
      Say(Level::kError, "%s", e.c_str());
    }
  }

 private:
  static constexpr int64_t kStep = 60;
  static constexpr int64_t kSteadyFor = 3600;

  int64_t Compare(int64_t wall, int64_t boot, int64_t w, int64_t b, const char* when) {
    int64_t step = (wall - w) - (boot - b);
    if (step <= kStep && step >= -kStep) return 0;
    steppedAt_ = boot;
    Say(Level::kWarning,
        "the clock stepped %s by %lld s %s (now %s); no expiry of rows until it has gone "
        "steady for an hour",
        step > 0 ? "ahead" : "back", (long long)(step > 0 ? step : -step), when,
        IsoLocal(wall).c_str());
    return step;
  }

  COutbox* box_;
  bool started_ = false;
  int64_t lastWall_ = 0, lastBoot_ = 0;
  int64_t steppedAt_ = -1;  // boot clock of the last step
};

// The exit code when the outbox was truncated, replaced or removed under
// the relay (the unit starts it again).
constexpr int kOutboxGone = 4;

// The main thread's work between the start and an ending signal: the
// reconciling, the expiry, and the wake-ups passed on to the sinks.
class CMainLoop {
 public:
  CMainLoop(const CSettings& s, CShared* shared, COutbox* box, int sigfd, int wake)
      : s_(s),
        shared_(shared),
        box_(box),
        reconciler_(s, shared, box),
        sigfd_(sigfd),
        wake_(wake) {}

  // 0 on an ending signal; kOutboxGone when the outbox's files are no
  // longer those opened.
  int Run() {
    box_->Changed();
    for (;;) {
      if (std::string gone = box_->CheckFiles(); !gone.empty()) {
        Say(Level::kWarning,
            "the outbox is not the one opened: %s; ending (exit %d) so that the next start "
            "opens the outbox that is there now",
            gone.c_str(), kOutboxGone);
        return kOutboxGone;
      }
      time_t now = WallNow();
      if (clock_.Check(now) < 0) reconciler_.ClockSteppedBack(now);
      ReconcileIfDue();
      ExpireIfDue(now);
      if (!Wait()) return 0;
    }
  }

 private:
  // On the boot clock: a wall clock set back must not hold the looks off.
  void ReconcileIfDue() {
    if (BootSeconds() < nextReconcile_ || !shared_->statusAsked) return;
    if (reconciler_.Run() > 0) shared_->Wake();
    // A row whose wake-up datagram was lost is found here.
    if (box_->Changed()) shared_->Wake();
    nextReconcile_ = BootSeconds() + s_.reconcileSeconds;
  }

  // Hourly on the boot clock. Never while the wall clock is not to be
  // trusted (it stepped within the hour: a clock set ahead for a moment
  // would remove rows delivered seconds before), nor while it stands before
  // the newest row (a clock set back).
  void ExpireIfDue(time_t now) {
    if (BootSeconds() < nextExpire_) return;
    nextExpire_ = BootSeconds() + 3600;
    if (!clock_.Trusted()) {
      Say(Level::kInfo,
          "no expiry now: the clock stepped within the last hour; the next look in an hour");
      return;
    }
    if (int64_t newest = box_->NewestAdded(); now < newest) {
      Say(Level::kWarning, "no expiry now: the clock (%s) stands before the newest row (added %s)",
          IsoLocal(now).c_str(), IsoLocal(newest).c_str());
      return;
    }
    clock_.Record(now);
    std::string e;
    int64_t n = box_->Expire(s_.sinks, s_.retentionDays, &e);
    if (n < 0 && !diskFullSaid_) Say(Level::kError, "%s", e.c_str());
    diskFullSaid_ = n < 0;
    if (n > 0)
      Say(Level::kInfo, "removed %lld rows delivered more than %d days ago", (long long)n,
          s_.retentionDays);
  }

  // Up to a second for a signal or a wake-up; false on an ending signal.
  bool Wait() {
    struct pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    poll(fds, 2, 1000);
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      if (read(sigfd_, &si, sizeof si) == sizeof si) {
        Say(Level::kInfo, "ending on signal %u", si.ssi_signo);
        return false;
      }
    }
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (recv(wake_, buf, sizeof buf, 0) > 0) {
      }
      shared_->Wake();
    }
    return true;
  }

  const CSettings& s_;
  CShared* shared_;
  COutbox* box_;
  CReconciler reconciler_;
  CClockTrust clock_{box_};
  int sigfd_;
  int wake_;
  time_t nextReconcile_ = 0;
  int64_t nextExpire_ = 0;  // boot clock
  bool diskFullSaid_ = false;
};

}  // namespace

int RunDaemon(const CSettings& s) {
  COutbox box;
  if (int rc = OpenOutboxAlone(s, &box); rc != 0) return rc;
  int sigfd = TakeEndingSignals();
  std::string wakePath = WakeSocketPath(s);
  int wake = OpenWakeSocket(s, wakePath);

  mosquitto_lib_init();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CShared shared;
  std::vector<std::thread> threads = StartThreads(s, &shared);
  if (CMainLoop(s, &shared, &box, sigfd, wake).Run() == kOutboxGone) {
    // At once, the sinks' threads with it: their connections still hold the
    // files that were there, and a checkpoint or a cursor written now could
    // land in the outbox a new add is making. What is in flight goes again
    // at the next start, as after a kill.
    unlink(wakePath.c_str());
    std::_Exit(kOutboxGone);
  }

  shared.stop = true;
  shared.Wake();
  for (auto& t : threads) t.join();
  unlink(wakePath.c_str());
  close(wake);
  curl_global_cleanup();
  mosquitto_lib_cleanup();
  return 0;
}

}  // namespace relay
