// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/daemon.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "tools/relay/event_files.h"
#include "tools/relay/outbox.h"

namespace relay {

namespace {

std::mutex sayMutex;

// The journal's stream as systemd hands it over ("DEVICE:INODE"), read once.
struct CJournalStream {
  unsigned long long dev = 0, ino = 0;
  bool given = false;
};

// Whether stderr is the journal's stream (the unit's StandardError=journal)
// now: looked at for each line, as the host does for its stdout, since a
// test or a wrapper may hand the relay another stderr.
bool ToJournal() {
  static const CJournalStream stream = [] {
    CJournalStream s;
    const char* js = std::getenv("JOURNAL_STREAM");
    s.given = js && std::sscanf(js, "%llu:%llu", &s.dev, &s.ino) == 2;
    return s;
  }();
  struct stat st;
  return stream.given && fstat(STDERR_FILENO, &st) == 0 && stream.dev == st.st_dev &&
         stream.ino == st.st_ino;
}

}  // namespace

void Say(Level level, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  char priority[8] = "";
  if (ToJournal()) std::snprintf(priority, sizeof priority, "<%d>", static_cast<int>(level));
  std::lock_guard<std::mutex> lock(sayMutex);
  std::fprintf(stderr, "%sorvaldix-relay: %s%s\n", priority,
               level == Level::kWarning ? "warning: " : "", buf);
  std::fflush(stderr);
}

CShared::CShared() = default;
CShared::~CShared() {
  for (int fd : wakers_) close(fd);
}

int CShared::NewWaker() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard<std::mutex> lock(mu_);
  wakers_.push_back(fd);
  return fd;
}

void CShared::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : wakers_) {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // a full counter is a wake-up all the same
  }
}

void CShared::Drain(int fd) {
  uint64_t v;
  ssize_t n = read(fd, &v, sizeof v);
  (void)n;
}

void CShared::SetLinks(const std::map<std::string, bool>& links) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (links == links_) return;
    links_ = links;
    ++generation_;
  }
  Wake();
}

std::map<std::string, bool> CShared::Links(uint64_t* generation) {
  std::lock_guard<std::mutex> lock(mu_);
  *generation = generation_;
  return links_;
}

int64_t BackoffMs(int failures, int capSeconds) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  int64_t base = 1000;
  for (int i = 1; i < failures && base < capSeconds * 1000LL; ++i) base *= 2;
  base = std::min<int64_t>(base, capSeconds * 1000LL);
  std::uniform_int_distribution<int64_t> d(base / 2, base);
  return d(rng);
}

bool CTroubleWords::Due(const std::string& cause, int64_t nowMs) {
  // A minute: often enough that a reader of the journal sees the trouble
  // still lasts, seldom enough that retries every second say it 60 times less.
  constexpr int64_t kEveryMs = 60000;
  auto it = saidAt_.find(cause);
  if (it != saidAt_.end() && nowMs - it->second < kEveryMs) return false;
  saidAt_[cause] = nowMs;
  return true;
}

bool CTroubleWords::Mended() {
  bool said = !saidAt_.empty();
  saidAt_.clear();
  return said;
}

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Seconds since the boot, suspend included: a clock no one sets.
int64_t BootSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec;
}

class CReconciler {
 public:
  CReconciler(const CSettings& s, CShared* shared, COutbox* box)
      : s_(s), shared_(shared), box_(box) {}

  ~CReconciler() {
    if (inotify_ >= 0) close(inotify_);
  }

  // Adds every .ALR of LOG that has no row and is newer than the outbox's
  // mark: an event whose add never ran (the host killed between the ACK and
  // the batch file, a power cut). What is at or below the mark is of before
  // the outbox (or was stored and has expired): said, and left to import.
  // LOG is looked through whole at the start, after inotify lost events and
  // when LOG is replaced; else only the files inotify named since (a site's
  // LOG holds the events of years).
  // The clock went back: the events written from now on have times below
  // the mark, and one whose add did not run would be taken for one of
  // before the outbox. The mark comes back with the clock (to a moment
  // before the step was seen), and every file is looked at again.
  void ClockSteppedBack(time_t now) {
    // A clock that stands past the mark stamps new files above it.
    if (!MarkKnown(now) || now > mark_) return;
    int64_t mark = now - kStepSeenWithin;
    if (std::string e = box_->SetMark(mark); !e.empty()) {
      Say(Level::kError, "reconcile: %s", e.c_str());
      return;
    }
    Say(Level::kInfo,
        "reconcile: the clock went back: LOG is looked through for files without "
        "a row newer than %s",
        IsoLocal(mark).c_str());
    mark_ = mark;
    needFull_ = true;
    fullReason_ = "the clock went back";
    checked_.clear();
  }

  int Run() {
    std::string folder = LogFolder(s_.site);
    if (folder.empty()) return 0;
    std::string dir = s_.site + "/" + folder;
    time_t now = WallNow();
    if (!MarkKnown(now)) return 0;
    Watch(folder, dir);
    TakeEvents();
    if (watch_ < 0) Watch(folder, dir);  // LOG went: the one there now
    bool full = needFull_ || watch_ < 0;
    std::vector<std::string> files;
    if (full) {
      files = AlrFiles(dir);
      pending_.clear();
    } else {
      files.assign(pending_.begin(), pending_.end());
      pending_.clear();
    }
    pass_ = {};
    int added = 0;
    bool complete = true;
    for (size_t i = 0; i < files.size(); ++i) {
      Outcome outcome = Reconcile(folder, files[i], now);
      if (outcome == kStop) {
        complete = false;
        pending_.insert(files.begin() + i, files.end());
        break;
      }
      if (outcome == kWait) pending_.insert(files[i]);
      if (outcome == kAdded) ++added;
    }
    SayOlder(folder);
    if (full) SayFullLook(folder, files.size(), complete);
    // Only a pass that accounted for every file it looked at moves the
    // mark, and only to a file time it saw (or the clock, when that is
    // behind the file): never to the clock alone, which may be wrong for a
    // moment.
    if (complete && pass_.newest > mark_ && box_->SetMark(pass_.newest).empty()) {
      mark_ = pass_.newest;
    }
    // Watched, a file is looked at again only when inotify names it: what
    // was done with need not be remembered.
    if (watch_ >= 0) checked_.clear();
    return added;
  }

 private:
  enum Outcome { kLeft, kAdded, kStop, kWait };

  // The main loop reads the clock at least once a second; a step is seen
  // within that and a little more on a busy machine.
  static constexpr int64_t kStepSeenWithin = 5;

  // What one pass saw: the newest file time accounted for, and the files
  // without a row at or below the mark.
  struct CPass {
    int64_t newest = 0;
    std::vector<std::string> older;
  };

  // LOG under watch: a new event's file is named to the relay when it is
  // linked (the plug-in links a nameless file: IN_CREATE), renamed
  // (IN_MOVED_TO), written and closed, or its time set (IN_ATTRIB). A LOG
  // other than the one watched (replaced, removed, renamed) is watched anew
  // and looked through whole.
  void Watch(const std::string& folder, const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return;
    if (inotify_ < 0 && !noInotify_) {
      inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      noInotify_ = inotify_ < 0;
      if (noInotify_) NoWatch("inotify_init1", errno);
    }
    if (inotify_ < 0) return;
    if (watch_ >= 0 && folder == watched_ && st.st_dev == watchedDev_ && st.st_ino == watchedIno_) {
      return;
    }
    if (watch_ >= 0) inotify_rm_watch(inotify_, watch_);
    needFull_ = true;
    watch_ = inotify_add_watch(inotify_, dir.c_str(),
                               IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (watch_ < 0) {
      NoWatch(("inotify_add_watch " + dir).c_str(), errno);
      return;
    }
    watched_ = folder;
    watchedDev_ = st.st_dev;
    watchedIno_ = st.st_ino;
    if (fullLooks_ > 0) fullReason_ = "LOG was replaced";
  }

  void NoWatch(const char* what, int err) {
    if (noWatchSaid_) return;
    noWatchSaid_ = true;
    Say(Level::kWarning, "reconcile: %s: %s; LOG is looked through whole every %d s instead%s",
        what, std::strerror(err), s_.reconcileSeconds,
        err == ENOSPC ? " (raise fs.inotify.max_user_watches)" : "");
  }

  // The names inotify gave since the last pass.
  void TakeEvents() {
    alignas(struct inotify_event) char buf[16384];
    ssize_t n;
    while (inotify_ >= 0 && (n = read(inotify_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          needFull_ = true;
          fullReason_ = "after inotify's queue overflowed";
        }
        if (ev->wd != watch_ || watch_ < 0) continue;  // of a LOG watched before
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // A LOG renamed away is still watched where it went: no more.
          if (!(ev->mask & IN_IGNORED)) inotify_rm_watch(inotify_, watch_);
          watch_ = -1;
          watched_.clear();
          continue;
        }
        std::string f = ev->len ? ev->name : "";
        if (f.size() == 12 && strcasecmp(f.c_str() + 8, ".ALR") == 0) pending_.insert(f);
      }
    }
  }

  void SayFullLook(const std::string& folder, size_t files, bool complete) {
    if (watch_ < 0 && fullLooks_ > 0) return;  // unwatched, every pass is one
    ++fullLooks_;
    Say(Level::kInfo, "reconcile: looked through the %zu .ALR files of %s (%s)%s", files,
        folder.c_str(), fullReason_.c_str(),
        watch_ < 0 ? ""
        : complete ? "; from now on inotify names the new ones"
                   : "");
    if (complete) needFull_ = false;
  }

  // The mark, read once; an outbox of before it gets one that finds what
  // the relay of before would have found (the retention's days back).
  bool MarkKnown(time_t now) {
    if (mark_ >= 0) return true;
    mark_ = box_->Mark();
    if (mark_ >= 0) return true;
    int64_t mark = now - int64_t(s_.retentionDays) * 86400;
    if (std::string e = box_->SetMark(mark); !e.empty()) {
      Say(Level::kError, "reconcile: %s", e.c_str());
      return false;
    }
    mark_ = mark;
    return true;
  }

  // One file of LOG: added when it is due and this event (its name and its
  // file's identity: a clock set back names a new event as an old one) has
  // no row yet. kStop when the outbox refuses the row (tried again at the
  // next look).
  Outcome Reconcile(const std::string& folder, const std::string& f, time_t now) {
    std::string name = f.substr(0, 8);
    std::string file = s_.site + "/" + folder + "/" + f;
    std::string identity = FileIdentity(file);
    std::string seen = name + " " + identity;
    if (!IsEventName(name) || identity.empty() || checked_.count(seen)) return kLeft;
    if (Verdict v = Due(folder + "/" + f, file, seen, identity, now); v != kDue) {
      return v == kInGrace ? kWait : kLeft;
    }
    int64_t key = 0;
    if (!IsAlarmKey(FirstLine(file), &key)) {
      Say(Level::kWarning, "reconcile: %s/%s has no alarm key on its first line; not added",
          folder.c_str(), f.c_str());
      checked_.insert(seen);
      return kLeft;
    }
    return Add(folder, f, seen, key);
  }

  // True for a file that is old enough, newer than the mark, young enough
  // and has no row; a file that will never be due again is not looked at
  // again.
  enum Verdict { kNotDue, kDue, kInGrace };
  Verdict Due(const std::string& rel, const std::string& file, const std::string& seen,
              const std::string& identity, time_t now) {
    // The batch file of a fresh event runs within moments of its file; the
    // grace keeps the reconciling from racing it (and taking the .ALR's
    // text when the batch file would bring the .MSG's).
    time_t grace = Grace();
    time_t oldest = now - time_t(s_.retentionDays) * 86400;
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      firstSeen_.erase(seen);
      return kNotDue;
    }
    // A file ahead of the relay's clock (the clock set back, LOG written by
    // another machine) is not young for that: its grace is counted from
    // when the relay first saw it, on a clock no one sets.
    if (st.st_mtime > now - grace) {
      int64_t first = firstSeen_.emplace(seen, BootSeconds()).first->second;
      if (BootSeconds() - first < grace) return kInGrace;
    }
    firstSeen_.erase(seen);
    // Never ahead of the clock: a mark beyond it would take the events
    // written after the clock is mended for ones of before the outbox.
    pass_.newest = std::max<int64_t>(pass_.newest, std::min<int64_t>(st.st_mtime, now));
    if (box_->HasEvent(seen.substr(0, 8), identity)) {
      checked_.insert(seen);  // stored
      return kNotDue;
    }
    if (st.st_mtime <= mark_ || st.st_mtime < oldest) {
      checked_.insert(seen);  // of before the outbox, or expired long ago
      if (st.st_mtime <= mark_) pass_.older.push_back(rel);
      return kNotDue;
    }
    return kDue;
  }

  time_t Grace() const { return std::max(10, 2 * s_.reconcileSeconds); }

  // The files of before the outbox, in one line per pass that found any.
  void SayOlder(const std::string& folder) {
    if (pass_.older.empty()) return;
    const auto& o = pass_.older;
    std::string which = o.size() == 1 ? o[0] : o.front() + " to " + o.back();
    Say(Level::kWarning,
        "reconcile: %zu %s of %s without a row (%s) %s older than the outbox (it has seen LOG up "
        "to %s): not added; `orvaldix-relay import --since TIME` adds them",
        o.size(), o.size() == 1 ? "file" : "files", folder.c_str(), which.c_str(),
        o.size() == 1 ? "is" : "are", IsoLocal(mark_).c_str());
  }

  Outcome Add(const std::string& folder, const std::string& f, const std::string& seen,
              int64_t key) {
    std::string module = Module();
    std::vector<std::string> warnings;
    std::string refusal;
    CEvent ev =
        ReadEvent(s_, module, key, "./" + folder + "/" + f, seen.substr(0, 8), &warnings, &refusal);
    for (auto& w : warnings) Say(Level::kWarning, "reconcile: %s", w.c_str());
    if (!refusal.empty()) {
      Say(Level::kWarning, "reconcile: %s", refusal.c_str());
      checked_.insert(seen);
      return kLeft;
    }
    ev.late = true;
    bool isNew = false;
    std::string err = box_->Add(ev, "event", &isNew);
    if (!err.empty()) {
      Say(Level::kError, "reconcile: %s", err.c_str());
      return kStop;
    }
    checked_.insert(seen);
    if (!isNew) return kLeft;
    Say(Level::kWarning,
        "reconcile: %s/%s has no row and is newer than what the outbox has seen: its add did not "
        "run; added as module %s (late)",
        folder.c_str(), f.c_str(), module.c_str());
    return kAdded;
  }

  // The site's only module: MODULE= of the settings, else the one module
  // the host runs, else the one batch file of the site (<MODULE>.BAT), else
  // the one module of the outbox; "unknown" when the site has several or
  // none is known.
  std::string Module() {
    if (!s_.module.empty()) return s_.module;
    uint64_t gen;
    auto links = shared_->Links(&gen);
    if (links.size() == 1) return links.begin()->first;
    if (links.empty()) {
      if (std::string bat = BatchFileModule(s_.site); !bat.empty()) return bat;
    }
    std::set<std::string> mods;
    for (auto& m : box_->Modules()) {
      if (m != "unknown") mods.insert(m);
    }
    if (links.empty() && mods.size() == 1) return *mods.begin();
    if (!warnedUnknown_) {
      Say(Level::kWarning,
          "reconcile: the site has %zu modules (set MODULE= in the settings to name the one "
          "for events found only in LOG); such events go out as module 'unknown'",
          links.empty() ? mods.size() : links.size());
      warnedUnknown_ = true;
    }
    return "unknown";
  }

  const CSettings& s_;
  CShared* shared_;
  COutbox* box_;
  std::set<std::string> checked_;             // "<name> <identity>" of the files done with
  std::map<std::string, int64_t> firstSeen_;  // of the files in the grace: boot seconds
  int64_t mark_ = -1;                         // the outbox's, once read
  CPass pass_;
  bool warnedUnknown_ = false;
  int inotify_ = -1;
  int watch_ = -1;
  bool noInotify_ = false;
  bool noWatchSaid_ = false;
  bool needFull_ = true;
  std::string watched_;  // the folder's name as watched, with its identity
  dev_t watchedDev_ = 0;
  ino_t watchedIno_ = 0;
  std::string fullReason_ = "at the start";
  int fullLooks_ = 0;
  std::set<std::string> pending_;  // named by inotify (or in the grace), to look at
};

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
  if (s.HasSink("mqtt")) {
    int w = shared->NewWaker();
    threads.emplace_back([&s, shared, w] { RunMqttSink(s, shared, w); });
  }
  if (s.HasSink("webhook")) {
    int w = shared->NewWaker();
    threads.emplace_back([&s, shared, w] { RunWebhookSink(s, shared, w); });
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
