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
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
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
}

void Say(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(sayMutex);
  std::fprintf(stderr, "orvaldix-relay: %s\n", buf);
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

namespace {

// LOG/ as it is spelt on disk (log/ is the same folder to the plug-in).
std::string LogFolder(const std::string& site) {
  DIR* d = opendir(site.c_str());
  if (!d) return "";
  std::string found;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, "LOG") == 0) {
      found = e->d_name;
      if (found == "LOG") break;
    }
  }
  closedir(d);
  return found;
}

class CReconciler {
 public:
  CReconciler(const CSettings& s, CShared* shared, COutbox* box)
      : s_(s), shared_(shared), box_(box) {}

  // Adds every .ALR of LOG that has no row: an event whose add never ran
  // (the host killed between the ACK and the batch file, a power cut).
  int Run() {
    std::string folder = LogFolder(s_.site);
    if (folder.empty()) return 0;
    std::string dir = s_.site + "/" + folder;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    time_t now = std::time(nullptr);
    // The batch file of a fresh event runs within moments of its file; the
    // grace keeps the reconciling from racing it (and taking the .ALR's
    // text when the batch file would bring the .MSG's).
    time_t grace = std::max(10, 2 * s_.reconcileSeconds);
    time_t oldest = now - time_t(s_.retentionDays) * 86400;
    int added = 0;
    // In the order of their names, which is the order the events came.
    std::vector<std::string> files;
    while (struct dirent* e = readdir(d)) {
      std::string f = e->d_name;
      if (f.size() == 12 && strcasecmp(f.c_str() + 8, ".ALR") == 0) files.push_back(f);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      std::string name = f.substr(0, 8);
      if (!IsEventName(name) || checked_.count(name)) continue;
      struct stat st;
      if (stat((dir + "/" + f).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_mtime > now - grace) continue;
      if (st.st_mtime < oldest) {
        checked_.insert(name);  // expired long ago, or never to be sent
        continue;
      }
      if (box_->HasName(name)) {
        checked_.insert(name);
        continue;
      }
      std::ifstream in(dir + "/" + f, std::ios::binary);
      std::string first;
      std::getline(in, first);
      if (!first.empty() && first.back() == '\r') first.pop_back();
      int64_t key = 0;
      if (!IsAlarmKey(first, &key)) {
        Say("reconcile: %s/%s has no alarm key on its first line; not added", folder.c_str(),
            f.c_str());
        checked_.insert(name);
        continue;
      }
      std::string module = Module();
      std::vector<std::string> warnings;
      CEvent ev = ReadEvent(s_, module, key, "./" + folder + "/" + f, name, &warnings);
      for (auto& w : warnings) Say("reconcile: %s", w.c_str());
      bool isNew = false;
      std::string err = box_->Add(ev, "event", &isNew);
      if (!err.empty()) {
        Say("reconcile: %s", err.c_str());
        break;  // tried again at the next look
      }
      checked_.insert(name);
      if (isNew) {
        ++added;
        Say("reconcile: %s/%s had no row (its batch file did not run); added as module %s",
            folder.c_str(), f.c_str(), module.c_str());
      }
    }
    return added;
  }

 private:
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
      std::set<std::string> bats;
      if (DIR* d = opendir(s_.site.c_str())) {
        while (struct dirent* e = readdir(d)) {
          std::string f = e->d_name;
          if (f.size() > 4 && strcasecmp(f.c_str() + f.size() - 4, ".BAT") == 0 &&
              IsModuleName(f.substr(0, f.size() - 4))) {
            bats.insert(f.substr(0, f.size() - 4));
          }
        }
        closedir(d);
      }
      if (bats.size() == 1) return *bats.begin();
    }
    std::set<std::string> mods;
    for (auto& m : box_->Modules()) {
      if (m != "unknown") mods.insert(m);
    }
    if (links.empty() && mods.size() == 1) return *mods.begin();
    if (!warnedUnknown_) {
      Say("reconcile: the site has %zu modules (set MODULE= in the settings to name the one "
          "for events found only in LOG); such events go out as module 'unknown'",
          links.empty() ? mods.size() : links.size());
      warnedUnknown_ = true;
    }
    return "unknown";
  }

  const CSettings& s_;
  CShared* shared_;
  COutbox* box_;
  std::set<std::string> checked_;
  bool warnedUnknown_ = false;
};

}  // namespace

int RunDaemon(const CSettings& s) {
  COutbox box;
  std::string err = box.Open(s.database);
  if (!err.empty()) {
    Say("%s", err.c_str());
    return 3;
  }
  // One relay per outbox: a second would send every row twice.
  std::string lockPath = s.database + ".lock";
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    Say("another relay runs on %s (its lock %s is held)", s.database.c_str(), lockPath.c_str());
    return 3;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);

  std::string wakePath = WakeSocketPath(s);
  int wake = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (wakePath.size() < sizeof a.sun_path) {
    std::memcpy(a.sun_path, wakePath.c_str(), wakePath.size());
    unlink(wakePath.c_str());
    if (bind(wake, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Say("cannot make the wake-up socket %s (%s); new rows are found within %d s instead",
          wakePath.c_str(), std::strerror(errno), s.reconcileSeconds);
    }
  }

  mosquitto_lib_init();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CShared shared;
  std::vector<std::thread> threads;
  if (s.HasSink("mqtt")) {
    int w = shared.NewWaker();
    threads.emplace_back([&s, &shared, w] { RunMqttSink(s, &shared, w); });
  }
  if (s.HasSink("webhook")) {
    int w = shared.NewWaker();
    threads.emplace_back([&s, &shared, w] { RunWebhookSink(s, &shared, w); });
  }
  threads.emplace_back([&s, &shared] { RunLinkHealth(s, &shared); });
  std::string sinks;
  for (auto& k : s.sinks) sinks += (sinks.empty() ? "" : ", ") + k;
  Say("running on %s for the site %s (sinks: %s)", s.database.c_str(), s.site.c_str(),
      sinks.c_str());

  CReconciler reconciler(s, &shared, &box);
  time_t nextReconcile = 0, nextExpire = 0;
  box.Changed();
  bool diskFullSaid = false;
  for (;;) {
    time_t now = std::time(nullptr);
    if (now >= nextReconcile && shared.statusAsked) {
      if (reconciler.Run() > 0) shared.Wake();
      // A row whose wake-up datagram was lost is found here.
      if (box.Changed()) shared.Wake();
      nextReconcile = now + s.reconcileSeconds;
    }
    if (now >= nextExpire) {
      std::string e;
      int64_t n = box.Expire(s.sinks, s.retentionDays, &e);
      if (n < 0 && !diskFullSaid) Say("%s", e.c_str());
      diskFullSaid = n < 0;
      if (n > 0)
        Say("removed %lld rows delivered more than %d days ago", (long long)n, s.retentionDays);
      nextExpire = now + 3600;
    }
    struct pollfd fds[2] = {{sigfd, POLLIN, 0}, {wake, POLLIN, 0}};
    poll(fds, 2, 1000);
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      if (read(sigfd, &si, sizeof si) == sizeof si) {
        Say("ending on signal %u", si.ssi_signo);
        break;
      }
    }
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (recv(wake, buf, sizeof buf, 0) > 0) {
      }
      shared.Wake();
    }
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
