// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/prune.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "tools/relay/event_files.h"
#include "tools/relay/outbox.h"

namespace relay {
namespace {

// The site's folders named LOG in any case: the plug-in's event files and
// its day logs (log/) are one folder to it.
std::vector<std::string> LogFolders(const std::string& site) {
  std::vector<std::string> out;
  if (DIR* d = opendir(site.c_str())) {
    while (struct dirent* e = readdir(d)) {
      struct stat st;
      // stat follows a symbolic link, so a linked LOG folder counts as well; the files inside are
      // checked with lstat, which does not.
      if (strcasecmp(e->d_name, "LOG") == 0 && stat((site + "/" + e->d_name).c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode)) {
        out.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting keeps the removal list, and which error comes first, the
  // same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// <module>_DDMM.LOG: "" for another name, else its DDMM.
std::string DayLogDate(const std::string& f) {
  // Ten characters leave at least one before "_DDMM.LOG", and keep the offsets below inside the
  // string.
  if (f.size() < 10 || strcasecmp(f.c_str() + f.size() - 4, ".LOG") != 0) return "";
  std::string date = f.substr(f.size() - 8, 4);
  if (f[f.size() - 9] != '_') return "";
  for (char c : date) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  return date;
}

// One event's files in a folder (<hex>.ALR, <hex>.MSG in any case), and
// its time: the .ALR's, else the .MSG's.
struct CEventFiles {
  std::vector<std::string> files;
  int64_t time = -1;
  bool hasAlr = false;
};

// What the outbox says of the site's events; false when it cannot vouch for
// any (basis says why).
struct COutboxView {
  bool present = false;
  int64_t mark = -1;
  std::set<std::string> undelivered;
};

// The clock as the relay last trusted it: a wall clock that has gone
// otherwise than the boot clock since (set ahead, it would make every
// event look old) is not to be believed for removing files.
std::string ClockDoubt(COutbox* box, int64_t now) {
  int64_t wall = 0, boot = 0;
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // The boot clock starts again at each boot, so a reading below the recorded one means a reboot
  // since: the two clocks can't be compared and no doubt is raised.
  if (!box->TrustedClock(&wall, &boot) || ts.tv_sec < boot) return "";
  // With wall 1000 and boot 500 recorded, now 4700 and boot 600 give 3700 - 100 = 3600: the wall
  // clock ran an hour ahead.
  int64_t step = (now - wall) - (ts.tv_sec - boot);
  if (step <= 60 && step >= -60) return "";
  return "the clock stepped by " + std::to_string(step) +
         " s since the relay last trusted it: no event file removed until it has gone steady "
         "(the relay records it hourly)";
}

// An error returned here ends the whole prune. A basis with eventsPruned false holds back the
// events alone, and old day logs still go.
std::string ReadOutbox(const CSettings& s, int64_t now, COutboxView* view, CPruned* out) {
  // Checked before Open, which would make an empty database where there was none.
  if (access(s.database.c_str(), F_OK) != 0) {
    out->basis = "no outbox at " + s.database + " (a site without the relay): by age alone";
    return "";
  }
  COutbox box;
  std::string err = box.Open(s.database);
  if (!err.empty()) return err;
  view->present = true;
  view->mark = box.Mark();
  if (view->mark < 0) {
    out->basis = "the outbox has no mark yet (the relay has not run on it): no event removed";
    out->eventsPruned = false;
    return "";
  }
  if (std::string doubt = ClockDoubt(&box, now); !doubt.empty()) {
    out->basis = doubt;
    out->eventsPruned = false;
    return "";
  }
  // A failed query must not pass for a short list, since undelivered events would then look
  // removable; its error reaches PruneLog before any folder is touched.
  auto names = box.UndeliveredNames(s.sinks, &err);
  view->undelivered.insert(names.begin(), names.end());
  return err;
}

class CPruner {
 public:
  CPruner(const CSettings& s, int64_t now, bool dryRun, CPruned* out)
      : s_(s), oldest_(now - int64_t(s.logRetentionDays) * 86400), dryRun_(dryRun), out_(out) {
    std::tm tm{};
    time_t t = now;
    localtime_r(&t, &tm);
    char today[8];
    // DDMM in local time, as in the day logs' names: 5 March gives "0503" (tm_mon counts from 0).
    std::snprintf(today, sizeof today, "%02d%02d", tm.tm_mday, tm.tm_mon + 1);
    today_ = today;
  }

  // Gathers the names first and removes after closedir, so the folder does not change under
  // readdir and an event's files are judged together.
  std::string Folder(const std::string& folder, const COutboxView& view) {
    std::string dir = s_.site + "/" + folder;
    DIR* d = opendir(dir.c_str());
    if (!d) return "cannot read " + dir + ": " + std::strerror(errno);
    std::map<std::string, CEventFiles> events;
    std::vector<std::string> dayLogs;
    while (struct dirent* e = readdir(d)) {
      std::string f = e->d_name;
      if (f.size() == 12 && IsEventName(f.substr(0, 8)) &&
          (strcasecmp(f.c_str() + 8, ".ALR") == 0 || strcasecmp(f.c_str() + 8, ".MSG") == 0)) {
        // This makes the entry even when Note skips the file (a link, say), so Due has to turn
        // away an event with no files.
        Note(dir, f, &events[f.substr(0, 8)]);
      } else if (!DayLogDate(f).empty() && DayLogDate(f) != today_) {
        dayLogs.push_back(f);
      }
    }
    closedir(d);
    std::string err;
    if (out_->eventsPruned) {
      for (auto& [name, ev] : events) {
        if (Due(name, ev, view)) {
          ++out_->events;
          for (const auto& f : ev.files) Remove(folder, f, &err);
        }
      }
    }
    std::sort(dayLogs.begin(), dayLogs.end());
    for (const auto& f : dayLogs) {
      struct stat st;
      if (lstat((dir + "/" + f).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_mtime < oldest_) {
        ++out_->dayLogs;
        Remove(folder, f, &err);
      }
    }
    return err;
  }

 private:
  void Note(const std::string& dir, const std::string& f, CEventFiles* ev) {
    struct stat st;
    if (lstat((dir + "/" + f).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    ev->files.push_back(f);
    bool alr = strcasecmp(f.c_str() + 8, ".ALR") == 0;
    // The .ALR's time wins in whichever order the two are read, because it is the time the mark
    // speaks of.
    if (alr || !ev->hasAlr) ev->time = st.st_mtime;
    ev->hasAlr = ev->hasAlr || alr;
  }

  // Age is tested first, so the kept counters hold only events old enough to go.
  bool Due(const std::string& name, const CEventFiles& ev, const COutboxView& view) {
    if (ev.files.empty() || ev.time >= oldest_) return false;
    if (!view.present) return true;
    if (ev.time > view.mark) {
      ++out_->keptAboveMark;
      return false;
    }
    if (view.undelivered.count(name)) {
      ++out_->keptUndelivered;
      return false;
    }
    return true;
  }

  // Keeps the first error and lets the caller go on. A file already gone counts as removed, and a
  // dry run lists what it would remove.
  void Remove(const std::string& folder, const std::string& f, std::string* err) {
    std::string rel = folder + "/" + f;
    if (!dryRun_ && unlink((s_.site + "/" + rel).c_str()) != 0 && errno != ENOENT) {
      if (err->empty()) *err = "cannot remove " + s_.site + "/" + rel + ": " + std::strerror(errno);
      return;
    }
    out_->removed.push_back(rel);
  }

  const CSettings& s_;
  int64_t oldest_;
  bool dryRun_;
  CPruned* out_;
  std::string today_;
};

}  // namespace

std::string PruneLog(const CSettings& s, int64_t now, bool dryRun, CPruned* out) {
  COutboxView view;
  if (std::string err = ReadOutbox(s, now, &view, out); !err.empty()) return err;
  CPruner pruner(s, now, dryRun, out);
  std::string first;
  // A folder that fails does not stop the others; the first error is returned at the end.
  for (const auto& folder : LogFolders(s.site)) {
    std::string err = pruner.Folder(folder, view);
    if (first.empty()) first = err;
  }
  return first;
}

}  // namespace relay
