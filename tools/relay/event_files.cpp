// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/event_files.h"

#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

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

// The lines of an event file and its time: the file's own time, or the one
// its name holds when it cannot be read.
struct CEventFile {
  bool readable = false;
  int64_t when = 0;
  std::vector<std::string> lines;
};

CEventFile ReadEventFile(const std::string& full, const std::string& path, const std::string& name,
                         std::vector<std::string>* warnings) {
  CEventFile file;
  file.when = std::stoll(name, nullptr, 16);
  struct stat st;
  std::ifstream in(full, std::ios::binary);
  if (in && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    file.readable = true;
    file.when = st.st_mtime;
    std::string l;
    while (std::getline(in, l)) file.lines.push_back(l);
  } else {
    warnings->push_back("the event file '" + path + "' cannot be read (" + std::strerror(errno) +
                        "); stored without its text, its time from its name");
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
void AddMessageTexts(const CEventFile& file, CPanelTexts& text, JsonObject* o) {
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

}  // namespace

CEvent ReadEvent(const CSettings& s, const std::string& module, int64_t key,
                 const std::string& path, const std::string& name,
                 std::vector<std::string>* warnings) {
  CEvent ev;
  ev.module = module;
  ev.key = key;
  ev.name = name;
  std::string full = (!path.empty() && path[0] == '/') ? path : s.site + "/" + path;
  bool isMsg = !(path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".ALR") == 0);
  CEventFile file = ReadEventFile(full, path, name, warnings);
  CPanelTexts text(s, path, warnings);
  JsonObject o;
  o.Add("module", module).Add("key", key).Add("name", name).Add("path", path);
  o.Add("time", IsoLocal(file.when));
  size_t textLine = isMsg ? 0 : 1;
  if (file.readable && file.lines.size() > textLine) {
    o.Add("text", text(file.lines[textLine]));
  } else {
    o.Null("text");
  }
  if (isMsg) AddMessageTexts(file, text, &o);
  o.Add("id", module + "-" + name);
  o.Add("event_type", s.EventTypeOf(key));
  ev.json = o.Text();
  return ev;
}

CEvent WatchdogEvent(const std::string& module, int64_t alarm, int64_t nowNs) {
  CEvent ev;
  ev.module = module;
  ev.key = alarm;
  // Unique per call: the watchdog alarm is raised again every few minutes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "watchdog-%lld", static_cast<long long>(nowNs));
  ev.name = buf;
  JsonObject o;
  o.Add("module", module).Add("alarm", alarm).Add("time", IsoLocal(nowNs / 1000000000));
  o.Add("text", "the alarm panel has stopped polling the serial line");
  o.Add("id", module + "-" + ev.name);
  ev.json = o.Text();
  return ev;
}

}  // namespace relay
