// The profile writer of the message files, in the host's Windows directory.
#include <cstdlib>
#include <string>

#include "platform/ini_file.h"
#include "platform/platform.h"

namespace platform {

void WindowsDirectory(char* out, size_t size) {
  const char* dir = std::getenv("ZODIVEV_WINDOWS_DIR");
  std::snprintf(out, size, "%s", (dir != nullptr && *dir != '\0') ? dir : ".");
}

bool WriteProfileEntry(const char* section, const char* key, const char* value,
                       const char* file) {
  std::string path(file);
  if (path.find('/') == std::string::npos) {
    char dir[512];
    WindowsDirectory(dir, sizeof dir);
    path = std::string(dir) + "/" + path;
  }
  std::string error;
  return UpdateIniFile(path.c_str(), section, key, value, &error);
}

}  // namespace platform
