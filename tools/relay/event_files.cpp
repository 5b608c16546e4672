// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/event_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "tools/relay/json.h"

namespace relay {

bool IsEventName(const std::string& name) {
  return name.size() == 8 && name.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

bool IsAlarmKey(const std::string& t, int64_t* key) {
  // As the host writes one: no plus, no leading zero, no lone minus.
  if (t.empty() || t.size() > 11 || t == "-" || t == "-0") return false;
  size_t i = t[0] == '-' ? 1 : 0;
  if (t.find_first_not_of("0123456789", i) != std::string::npos) return false;
  if (t[i] == '0' && t.size() > i + 1) return false;
  int64_t v = std::stoll(t);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *key = v;
  return true;
}

bool IsModuleName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '+' || c == '#') return false;
  }
  return true;
}

std::string IsoLocal(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // %z is +0100; ISO 8601 as the recipes write it (date %:z) is +01:00.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

std::string ToUtf8(const std::string& raw, const std::string& charset, bool* fellBack) {
  auto convert = [&](const char* from, std::string* out) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string buf(raw.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(raw.data());
    size_t inLeft = raw.size();
    char* o = buf.data();
    size_t outLeft = buf.size();
    size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return false;
    buf.resize(buf.size() - outLeft);
    *out = buf;
    return true;
  };
  std::string out;
  *fellBack = false;
  if (convert(charset.empty() ? "CP1252" : charset.c_str(), &out)) return out;
  *fellBack = true;
  convert("ISO-8859-1", &out);
  return out;
}

namespace {

// Line ends are LF (CR dropped with NUL); the trailing blanks of a
// fixed-width panel field are no part of the text.
std::string Clean(std::string line) {
  std::string out;
  for (char c : line) {
    if (c != '\r' && c != '\0') out += c;
  }
  size_t e = out.find_last_not_of(" \t");
  return e == std::string::npos ? "" : out.substr(0, e + 1);
}

// An object's members in order, each value as JSON (CEvent::members).
class CMembers {
 public:
  explicit CMembers(std::vector<std::pair<std::string, std::string>>* m) : m_(m) {}
  CMembers& Add(const std::string& key, const std::string& text) {
    m_->emplace_back(key, JsonString(text));
    return *this;
  }
  CMembers& Add(const std::string& key, int64_t number) {
    m_->emplace_back(key, std::to_string(number));
    return *this;
  }
  CMembers& Null(const std::string& key) {
    m_->emplace_back(key, "null");
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::string>>* m_;
};

// The lines of an event file, its time (the file's own, or the one its name
// holds when it cannot be read) and its identity ("" when it was not read).
struct CEventFile {
  bool readable = false;
  int64_t when = 0;
  std::string identity;
  std::vector<std::string> lines;
};

// The text split at LF as getline would.
std::vector<std::string> Lines(const std::string& all) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// What kind of file `mode` is, for a refusal: "a folder", "a FIFO", ...
CEventFile ReadEventFile(const std::string& full, const std::string& path, const std::string& name,
                         std::vector<std::string>* warnings, std::string* refusal) {
  CEventFile file;
  file.when = std::stoll(name, nullptr, 16);
  CFileRead read = ReadRegularFile(full);
  if (!read.notRegular.empty()) {
    *refusal =
        "the event path '" + path + "' is " + read.notRegular + ", not a regular file; not stored";
  } else if (read.error != 0) {
    warnings->push_back("the event file '" + path + "' cannot be read (" +
                        std::strerror(read.error) +
                        "); stored without its text, its time from its name");
  } else {
    file.readable = true;
    file.when = read.mtime;
    file.identity = read.identity;
    file.lines = Lines(read.text);
  }
  return file;
}

// A panel text of one file in UTF-8; the first text not in the panel's
// charset is warned about, once for the file.
class CPanelTexts {
 public:
  CPanelTexts(const CSettings& s, const std::string& path, std::vector<std::string>* warnings)
      : s_(s), path_(path), warnings_(warnings) {}
  std::string operator()(const std::string& raw) {
    bool fell = false;
    std::string u = ToUtf8(Clean(raw), s_.panelCharset, &fell);
    if (fell && !warned_) {
      warned_ = true;
      warnings_->push_back("a text of '" + path_ + "' is not valid " +
                           (s_.panelCharset.empty() ? std::string("CP1252") : s_.panelCharset) +
                           "; taken as ISO-8859-1");
    }
    return u;
  }

 private:
  const CSettings& s_;
  const std::string& path_;
  std::vector<std::string>* warnings_;
  bool warned_ = false;
};

// msg1 and msg2 of a .MSG, null when the file has none.
void AddMessageTexts(const CEventFile& file, CPanelTexts& text, CMembers* o) {
  // From line 3 on: the text of line 1 may itself begin with "Msg1=".
  for (const char* which : {"Msg1=", "Msg2="}) {
    std::string field = std::string(which) == "Msg1=" ? "msg1" : "msg2";
    bool found = false;
    for (size_t i = 2; i < file.lines.size() && file.readable; ++i) {
      if (file.lines[i].rfind(which, 0) == 0) {
        o->Add(field, text(file.lines[i].substr(5)));
        found = true;
        break;
      }
    }
    if (!found) o->Null(field);
  }
}

// The .ALR beside the .MSG the batch file names (the same file in INI mode):
// the plug-in writes both, and the reconciling knows an event by its .ALR.
std::string AlrOf(const std::string& full, const std::string& name, bool isMsg) {
  if (!isMsg) return full;
  size_t n = full.size();
  if (n >= 4 && strcasecmp(full.c_str() + n - 4, ".MSG") == 0) {
    return full.substr(0, n - 4) + (full[n - 1] == 'G' ? ".ALR" : ".alr");
  }
  return full.substr(0, full.find_last_of('/') + 1) + name + ".ALR";
}

// FNV-1a over the members: the identity of an event no file is left of.
std::string Digest(const std::vector<std::pair<std::string, std::string>>& members) {
  uint64_t h = 1469598103934665603ULL;
  for (const auto& [k, v] : members) {
    for (unsigned char c : k + '\0' + v + '\0') h = (h ^ c) * 1099511628211ULL;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "digest:%016llx", (unsigned long long)h);
  return buf;
}

}  // namespace

std::string CEvent::Object(int64_t seq, const std::string& id) const {
  JsonObject o;
  for (const auto& [k, v] : members) {
    o.Raw(k, k == "id" ? JsonString(id) : v);
    if (k == "time") o.Add("seq", seq).Add("late", late);
  }
  return o.Text();
}

CEvent ReadEvent(const CSettings& s, const std::string& module, int64_t key,
                 const std::string& path, const std::string& name,
                 std::vector<std::string>* warnings, std::string* refusal,
                 const std::string& eventType) {
  CEvent ev;
  ev.site = s.siteId;
  ev.module = module;
  ev.key = key;
  ev.name = name;
  std::string full = (!path.empty() && path[0] == '/') ? path : s.site + "/" + path;
  bool isMsg = !(path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".ALR") == 0);
  CEventFile file = ReadEventFile(full, path, name, warnings, refusal);
  if (!refusal->empty()) return ev;
  CPanelTexts text(s, path, warnings);
  CMembers o(&ev.members);
  o.Add("site", s.siteId).Add("module", module).Add("key", key).Add("name", name);
  o.Add("path", path);
  o.Add("time", IsoLocal(file.when));
  size_t textLine = isMsg ? 0 : 1;
  if (file.readable && file.lines.size() > textLine) {
    o.Add("text", text(file.lines[textLine]));
  } else {
    o.Null("text");
  }
  if (isMsg) AddMessageTexts(file, text, &o);
  o.Null("id");
  o.Add("event_type", eventType.empty() ? s.EventTypeOf(key) : eventType);
  ev.identity = FileIdentity(AlrOf(full, name, isMsg));
  if (ev.identity.empty()) ev.identity = file.identity;
  if (ev.identity.empty()) ev.identity = Digest(ev.members);
  return ev;
}

CEvent WatchdogEvent(const std::string& site, const std::string& module, int64_t alarm,
                     int64_t nowNs) {
  CEvent ev;
  ev.site = site;
  ev.module = module;
  ev.key = alarm;
  // Unique per call: the watchdog alarm is raised again every few minutes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "watchdog-%lld", static_cast<long long>(nowNs));
  ev.name = buf;
  ev.identity = ev.name;
  CMembers o(&ev.members);
  o.Add("site", site).Add("module", module).Add("alarm", alarm);
  o.Add("time", IsoLocal(nowNs / 1000000000));
  o.Add("text", "the alarm panel has stopped polling the serial line");
  o.Null("id");
  o.Add("event_type", "watchdog");
  return ev;
}

int64_t WallNow() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  const char* file = std::getenv("ORVALDIX_RELAY_TEST_CLOCK_FILE");
  if (file == nullptr || *file == '\0') return now;
  std::ifstream in(file);
  long long offset = 0;
  if (in >> offset) now += offset;
  return now;
}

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

std::vector<std::string> AlrFiles(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (struct dirent* e = readdir(d)) {
    std::string f = e->d_name;
    if (f.size() == 12 && strcasecmp(f.c_str() + 8, ".ALR") == 0) files.push_back(f);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

std::string BatchFileModule(const std::string& site) {
  std::set<std::string> bats;
  if (DIR* d = opendir(site.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string f = e->d_name;
      if (f.size() > 4 && strcasecmp(f.c_str() + f.size() - 4, ".BAT") == 0 &&
          IsModuleName(f.substr(0, f.size() - 4))) {
        bats.insert(f.substr(0, f.size() - 4));
      }
    }
    closedir(d);
  }
  return bats.size() == 1 ? *bats.begin() : "";
}

std::string FirstLine(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string first;
  std::getline(in, first);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  return first;
}

}  // namespace relay
