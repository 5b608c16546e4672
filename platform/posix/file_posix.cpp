// Files and paths: '/' separators and file names matched without regard to
// case, as the original platform's file system does.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/file_posix.h"

namespace platform {

namespace {
// The entry of `dir` whose name equals `name` without regard to case, or
// `name` itself when there is none (or it exists as written). Used for
// directory components only.
std::string MatchComponent(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == "..") return name;
  std::string probe = dir.empty() ? name : dir + "/" + name;
  if (access(probe.c_str(), F_OK) == 0) return name;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return name;
  std::string found = name;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}
}  // namespace

// MapPath, and with `matchName` the file name too.
static void MapPathComponents(const char* path, char* out, size_t size, bool matchName) {
  if (size == 0) return;
  std::string in(path ? path : "");
  for (char& c : in)
    if (c == '\\') c = '/';
  std::string result;
  size_t pos = 0;
  if (!in.empty() && in[0] == '/') {
    // An absolute path is taken as written: case matching is for the
    // relative names the plug-in builds.
    std::snprintf(out, size, "%s", in.c_str());
    return;
  }
  while (pos <= in.size()) {
    size_t slash = in.find('/', pos);
    std::string comp = in.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    std::string dir = result.empty() ? result : result.substr(0, result.size() - 1);
    if (slash == std::string::npos) {
      // Event files keep their name as written: matching it would read the
      // whole folder for every new name, and LOG only grows.
      result += matchName ? MatchComponent(dir, comp) : comp;
      break;
    }
    result += MatchComponent(dir, comp);
    result += '/';
    pos = slash + 1;
  }
  std::snprintf(out, size, "%s", result.c_str());
}

void MapPath(const char* path, char* out, size_t size) { MapPathComponents(path, out, size, false); }

void MapPathAndName(const char* path, char* out, size_t size) {
  MapPathComponents(path, out, size, true);
}

bool FileExists(const char* path) {
  char mapped[1024];
  MapPath(path, mapped, sizeof mapped);
  return access(mapped, F_OK) == 0;
}

std::FILE* OpenFile(const char* path, const char* mode) {
  char mapped[1024];
  MapPath(path, mapped, sizeof mapped);
  // 'e' = O_CLOEXEC: a batch child started later must not inherit the file.
  char m[16];
  std::snprintf(m, sizeof m, "%se", mode);
  return std::fopen(mapped, m);
}

}  // namespace platform
