// SPDX-License-Identifier: Apache-2.0
// CUserProfile: the host's settings profile on the line-editing INI store.
// Reads come from the text loaded by OpenProfile (plus this object's own
// writes). The writes of one use are saved together when it ends
// (CloseProfile, or the destructor): one read and one save under the file's
// lock, however many keys a start writes back, so that a large file is not
// rewritten once per key; the file re-read under the lock keeps the keys
// that the dialog or another module wrote meanwhile. In the checking mode
// nothing goes to the file.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frame/host/zodivev.h"
#include "host/lib/checking.h"
#include "host/lib/folder_probe.h"
#include "host/lib/status_lines.h"
#include "platform/ini_file.h"
#include "platform/platform.h"

struct CUserProfile::State {
  std::string file;
  // Fixed at OpenProfile, so that a later change of the working directory
  // cannot send the writes elsewhere.
  std::string path;
  bool open = false;
  platform::CIniText text;
  // The writes not saved yet, in the order made; a key written twice stands
  // once, with its last value.
  std::vector<platform::CIniEntry> pending;
  // In the checking mode: what a start would have written to the file
  // ("[WatchDog] Timeout=15"), said once when the use ends.
  std::vector<std::pair<std::string, std::string>> wouldWrite;
};

namespace {

// Each trouble with a file is told once until the file works again: the
// detector-line lookup opens the profile for every event, and a broken file
// must not repeat its message with every alarm.
class CTroubleLog {
 public:
  void Tell(const std::string& what, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    if (told_.insert(what).second) zodivev::PrintStatus("zodivev", text.c_str());
  }
  void Clear(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!told_.empty()) told_.erase(what);
  }

 private:
  std::mutex lock_;
  std::set<std::string> told_;
};

CTroubleLog& Trouble() {
  static CTroubleLog* log = new CTroubleLog;  // never destroyed: workers may still write
  return *log;
}

// The file as the user finds it: relative names are taken in the working
// directory, which the message shows.
std::string ShownPath(const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return file;
  std::string path(cwd);
  if (path.back() != '/') path += '/';
  return path + file;
}

std::string FolderOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".")
         : cut == 0               ? path.substr(0, 1)
                                  : path.substr(0, cut);
}

const char* Advice(int err) {
  switch (err) {
    case EISDIR:
      return "a directory of that name stands in its place: move it away";
    case EACCES:
    case EPERM:
      return "allow the host's user to read and write the file and to create files in its "
             "folder";
    case EROFS:
      return "its folder is on a read-only file system: start the host in a writable "
             "working directory (--workdir)";
    case ENOENT:
    case ENOTDIR:
      return "its folder does not exist";
    case EINVAL:
      return "put a regular file there";
    case ENOSPC:
    case EDQUOT:
      return "free some space on its file system";
    default:
      return "check the file and its folder";
  }
}

// The value's leading decimal number: blanks, an optional sign, digits;
// 0 when there are no digits. Saturated to 32 bits, the width of
// long on Windows, so that every caller can store it in an int32_t.
long LeadingNumber(const std::string& text) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kMax + 1) magnitude = kMax + 1;  // stays far from overflow
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > kMax) value = kMax;
  if (value < kMin) value = kMin;
  return static_cast<long>(value);
}

// The checking mode's account of the writes it held back: one line.
void SayWouldWrite(const std::string& path,
                   std::vector<std::pair<std::string, std::string>>* entries) {
  if (entries->empty()) return;
  std::string line = "a start would write to " + path + ":";
  const std::string* section = nullptr;
  for (const auto& [name, entry] : *entries) {
    if (section == nullptr || *section != name) {
      line += (section == nullptr ? " [" : "; [") + name + "] " + entry;
      section = &name;
    } else {
      line += ", " + entry;
    }
  }
  entries->clear();
  zodivev::PrintStatus("zodivev", line.c_str());
}

bool SameName(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Saves the use's writes in one update of the file. false, and one message,
// when the file did not take them.
bool SavePending(const std::string& path, std::vector<platform::CIniEntry>* pending) {
  if (pending->empty()) return true;
  std::string error;
  int err = 0;
  const bool saved = platform::UpdateIniFile(path.c_str(), *pending, &error, &err);
  pending->clear();
  if (!saved) {
    Trouble().Tell("write:" + path, "settings file not saved: " + error + "; " + Advice(err) + ".");
    return false;
  }
  Trouble().Clear("write:" + path);
  return true;
}

}  // namespace

CUserProfile::CUserProfile(const char* file, int) : state_(new State) {
  if (file != nullptr) state_->file = file;
}

CUserProfile::~CUserProfile() {
  SayWouldWrite(state_->path, &state_->wouldWrite);
  SavePending(state_->path, &state_->pending);
  delete state_;
}

int CUserProfile::OpenProfile() {
  // Opened again without a close: the earlier use ends here.
  SavePending(state_->path, &state_->pending);
  std::string text;
  std::string error;
  int err = 0;
  state_->open = false;
  state_->path = ShownPath(state_->file);
  // Found as Windows finds it: a settings file copied from
  // there as "orvaldix.ini" serves "ORVALDIX.INI"; of two spellings, the
  // exact one.
  char mapped[4096];
  int others = 0;
  platform::MapFileName(state_->path.c_str(), mapped, sizeof mapped, &others);
  state_->path = mapped;
  if (others > 0)
    Trouble().Tell("twins:" + state_->path,
                   "settings file " + state_->path + " is used; " + std::to_string(others) +
                       " other file(s) in its folder differ from its name only in case and "
                       "are ignored: remove or rename them");
  const bool readOnly = zodivev::checking::ReadOnlyProfiles();
  bool read = !state_->file.empty() &&
              platform::ReadIniFile(state_->path.c_str(), !readOnly, &text, &error, &err);
  // Read-only, a missing file is the empty one that a start makes, as far
  // as its folder takes a new file.
  if (!read && readOnly && err == ENOENT)
    read = zodivev::CanCreateIn(FolderOf(state_->path), nullptr, &err);
  if (!read) {
    if (state_->file.empty()) err = EINVAL;
    std::string reason = state_->file.empty() ? "no file name"
                         : err == EINVAL      ? "not a regular file"
                                              : std::strerror(err);
    Trouble().Tell("open:" + state_->path,
                   "cannot use settings file " + state_->path + ": " + reason + "; " + Advice(err) +
                       ". Until then the plug-in runs with built-in defaults (COM2, 96,E,8,1, "
                       "every number 0) and saves nothing.");
    return 0;
  }
  Trouble().Clear("open:" + state_->path);
  state_->text = platform::CIniText(std::move(text));
  state_->pending.clear();
  state_->open = true;
  return 1;
}

int CUserProfile::ReadProfileInt(const char* section, const char* key, long defaultValue,
                                 long* out) {
  if (out == nullptr) return 0;
  std::string value;
  // An empty value counts as absent: "Timeout=" means "not set", not 0.
  if (!state_->open || section == nullptr || key == nullptr ||
      !state_->text.Get(section, key, &value) || value.empty()) {
    *out = defaultValue;
    return 1;
  }
  *out = LeadingNumber(value);
  return 1;
}

int CUserProfile::ReadProfileString(const char* section, const char* key, const char* defaultValue,
                                    unsigned long size, char* out) {
  if (out == nullptr || size == 0) return 0;
  std::string value;
  if (!state_->open || section == nullptr || key == nullptr ||
      !state_->text.Get(section, key, &value)) {
    value = defaultValue != nullptr ? defaultValue : "";
  }
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

int CUserProfile::WriteProfileInt(const char* section, const char* key, long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld", value);
  return WriteProfileStringA(section, key, text);
}

int CUserProfile::WriteProfileStringA(const char* section, const char* key, char* value) {
  if (!state_->open || section == nullptr || key == nullptr || value == nullptr) return 0;
  // Later reads through this object see the value even when the file could
  // not take it.
  std::string before;
  bool had = state_->text.Get(section, key, &before);
  // A name that cannot stand in the file is refused alone: queued, it would
  // fail the save of every other key of the use.
  if (!state_->text.Set(section, key, value)) {
    Trouble().Tell("name:" + state_->path, "settings file not saved: cannot store [" +
                                               std::string(section) + "] " + key + " in " +
                                               state_->path +
                                               ": a section or key name that cannot stand in "
                                               "the file.");
    return 0;
  }
  if (zodivev::checking::ReadOnlyProfiles()) {
    if (!had || before != value)
      state_->wouldWrite.emplace_back(section, std::string(key) + "=" + value);
    return 1;
  }
  for (platform::CIniEntry& e : state_->pending) {
    if (SameName(e.section, section) && SameName(e.key, key)) {
      e.value = value;
      return 1;
    }
  }
  // What the file held at OpenProfile already: nothing to write. The
  // detector-line lookup stores its maximum for every event.
  if (had && before == value) return 1;
  state_->pending.push_back({section, key, value});
  return 1;
}

int CUserProfile::CloseProfile() {
  SayWouldWrite(state_->path, &state_->wouldWrite);
  const bool saved = SavePending(state_->path, &state_->pending);
  state_->open = false;
  state_->text = platform::CIniText();
  return saved ? 1 : 0;
}
