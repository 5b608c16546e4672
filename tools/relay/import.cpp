// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "tools/relay/event_files.h"
#include "tools/relay/outbox.h"

namespace relay {
namespace {

// -30d, -12h, -90m, -3600s.
bool ParseBack(const std::string& t, int64_t now, int64_t* out) {
  // At least a minus, one digit and a unit; at most ten digits, so neither stoll nor the product
  // with 86400 can overflow.
  if (t.size() < 3 || t.size() > 12 || t[0] != '-') return false;
  std::string digits = t.substr(1, t.size() - 2);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  // A unit of 0 marks an unknown letter. "-90m" gives 90 * 60, so 5400 seconds before `now`.
  int64_t unit = t.back() == 'd' ? 86400 : t.back() == 'h' ? 3600 : t.back() == 'm' ? 60 : 0;
  if (t.back() == 's') unit = 1;
  if (unit == 0) return false;
  *out = now - std::stoll(digits) * unit;
  return true;
}

// The offset after the time: Z, +HH:MM, +HHMM; `local` when there is none.
bool ParseOffset(const char* rest, bool* local, int64_t* seconds) {
  *local = *rest == '\0';
  *seconds = 0;
  if (*local) return true;
  if (rest[0] == 'Z' && rest[1] == '\0') return true;
  int h = 0, m = 0, n = 0;
  if (rest[0] != '+' && rest[0] != '-') return false;
  // The colon form is tried first; "0100" stops it after one number, and the second form then
  // reads 1 and 0. %n counts the characters used, 5 or 4, so that the check below can refuse
  // anything left over.
  if (std::sscanf(rest + 1, "%2d:%2d%n", &h, &m, &n) != 2 &&
      std::sscanf(rest + 1, "%2d%2d%n", &h, &m, &n) != 2) {
    return false;
  }
  if (rest[1 + n] != '\0' || h > 23 || m > 59) return false;
  *seconds = (rest[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  return true;
}

bool ParseIso(const std::string& t, int64_t* out) {
  struct tm tm = {};
  int n = 0;
  // The count of 10 insists on two-digit months and days: "2027-1-5" ends at 8 and is refused. A
  // date alone stands for midnight, as the other fields are zero.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &n) != 3 ||
      n != 10) {
    return false;
  }
  const char* rest = t.c_str() + n;
  if (*rest == 'T' || *rest == ' ') {
    int k = 0;
    if (std::sscanf(rest + 1, "%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &k) != 2 || k != 5) {
      return false;
    }
    rest += 1 + k;
    if (*rest == ':') {
      if (std::sscanf(rest + 1, "%2d%n", &tm.tm_sec, &k) != 1 || k != 2) return false;
      rest += 3;
    }
  }
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return false;
  }
  bool local = false;
  int64_t offset = 0;
  if (!ParseOffset(rest, &local, &offset)) return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // -1 lets mktime find out whether summer time holds on that date; the zero from the initialiser
  // would claim standard time. With an offset given, the fields are read as UTC and the offset
  // taken off: 08:00+01:00 becomes 07:00 UTC.
  tm.tm_isdst = -1;
  *out = local ? int64_t(mktime(&tm)) : int64_t(timegm(&tm)) - offset;
  return true;
}

struct CCandidate {
  int64_t mtime;
  std::string file;  // <hex>.ALR
};

}  // namespace

// The two forms cannot be confused, and `out` is written only by the one that succeeds.
bool ParseSince(const std::string& text, int64_t now, int64_t* out) {
  return ParseBack(text, now, out) || ParseIso(text, out);
}

std::string ImportFromLog(const CSettings& s, const std::string& module, int64_t since,
                          CImport* out, std::vector<std::string>* warnings) {
  COutbox box;
  if (std::string e = box.Open(s.database); !e.empty()) return e;
  // Above the mark is the reconciling's (it may be adding them now); an
  // outbox without a mark yet leaves the last moments to it as well.
  int64_t mark = box.Mark();
  out->upTo = mark >= 0 ? mark : WallNow() - 10;
  std::string folder = LogFolder(s.site);
  if (folder.empty()) return "no LOG folder in " + s.site;
  std::vector<CCandidate> files;
  for (const std::string& f : AlrFiles(s.site + "/" + folder)) {
    struct stat st;
    std::string path = s.site + "/" + folder + "/" + f;
    if (!IsEventName(f.substr(0, 8)) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    // Both ends of the span are included.
    if (st.st_mtime < since || st.st_mtime > out->upTo) continue;
    // The name alone does not settle it, since a clock set back can give a new event an old name;
    // the file's identity is compared too.
    if (box.HasEvent(f.substr(0, 8), FileIdentity(path))) {
      ++out->stored;
      continue;
    }
    files.push_back({st.st_mtime, f});
  }
  // AlrFiles sorts by name; here the file time leads, and the name only decides between files of
  // the same second.
  std::sort(files.begin(), files.end(), [](const CCandidate& a, const CCandidate& b) {
    return std::tie(a.mtime, a.file) < std::tie(b.mtime, b.file);
  });
  for (const CCandidate& c : files) {
    int64_t key = 0;
    std::string rel = "./" + folder + "/" + c.file;
    // An empty or unreadable file yields an empty first line, which is no key, so it is skipped
    // here before ReadEvent could store it without its text.
    if (!IsAlarmKey(FirstLine(s.site + "/" + folder + "/" + c.file), &key)) {
      warnings->push_back(rel + " has no alarm key on its first line; not added");
      continue;
    }
    std::string refusal;
    CEvent ev = ReadEvent(s, module, key, rel, c.file.substr(0, 8), warnings, &refusal);
    if (!refusal.empty()) {
      warnings->push_back(refusal);
      continue;
    }
    ev.late = true;
    bool added = false;
    // An error ends the import at once; out->added already lists the events that went in before
    // it.
    if (std::string e = box.Add(ev, "event", &added); !e.empty()) return e;
    if (added) out->added.push_back(rel);
  }
  return "";
}

}  // namespace relay
