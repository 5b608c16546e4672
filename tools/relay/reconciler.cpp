// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/reconciler.h"

#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/relay/event_files.h"
#include "tools/relay/say.h"

namespace relay {

int64_t BootSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec;
}

CReconciler::~CReconciler() {
  if (inotify_ >= 0) close(inotify_);
}

void CReconciler::ClockSteppedBack(time_t now) {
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

int CReconciler::Run() {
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

void CReconciler::Watch(const std::string& folder, const std::string& dir) {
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
                             IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR);
  if (watch_ < 0) {
    NoWatch(("inotify_add_watch " + dir).c_str(), errno);
    return;
  }
  watched_ = folder;
  watchedDev_ = st.st_dev;
  watchedIno_ = st.st_ino;
  if (fullLooks_ > 0) fullReason_ = "LOG was replaced";
}

void CReconciler::NoWatch(const char* what, int err) {
  if (noWatchSaid_) return;
  noWatchSaid_ = true;
  Say(Level::kWarning, "reconcile: %s: %s; LOG is looked through whole every %d s instead%s", what,
      std::strerror(err), s_.reconcileSeconds,
      err == ENOSPC ? " (raise fs.inotify.max_user_watches)" : "");
}

void CReconciler::TakeEvents() {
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

void CReconciler::SayFullLook(const std::string& folder, size_t files, bool complete) {
  if (watch_ < 0 && fullLooks_ > 0) return;  // unwatched, every pass is one
  ++fullLooks_;
  Say(Level::kInfo, "reconcile: looked through the %zu .ALR files of %s (%s)%s", files,
      folder.c_str(), fullReason_.c_str(),
      watch_ < 0 ? ""
      : complete ? "; from now on inotify names the new ones"
                 : "");
  if (complete) needFull_ = false;
}

bool CReconciler::MarkKnown(time_t now) {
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

CReconciler::Outcome CReconciler::Reconcile(const std::string& folder, const std::string& f,
                                            time_t now) {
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

CReconciler::Verdict CReconciler::Due(const std::string& rel, const std::string& file,
                                      const std::string& seen, const std::string& identity,
                                      time_t now) {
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
  // Never ahead of the clock less the grace: a mark beyond it would take
  // the events written after the clock is mended, or those still in their
  // grace, for ones of before the outbox.
  pass_.newest = std::max<int64_t>(pass_.newest, std::min<int64_t>(st.st_mtime, now - grace));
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

void CReconciler::SayOlder(const std::string& folder) {
  if (pass_.older.empty()) return;
  const auto& o = pass_.older;
  std::string which = o.size() == 1 ? o[0] : o.front() + " to " + o.back();
  Say(Level::kWarning,
      "reconcile: %zu %s of %s without a row (%s) %s older than the outbox (it has seen LOG up "
      "to %s): not added; `orvaldix-relay import --since TIME` adds them",
      o.size(), o.size() == 1 ? "file" : "files", folder.c_str(), which.c_str(),
      o.size() == 1 ? "is" : "are", IsoLocal(mark_).c_str());
}

CReconciler::Outcome CReconciler::Add(const std::string& folder, const std::string& f,
                                      const std::string& seen, int64_t key) {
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

std::string CReconciler::Module() {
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

}  // namespace relay
