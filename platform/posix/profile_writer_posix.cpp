// SPDX-License-Identifier: Apache-2.0
// The profile writer of the message files, in the host's Windows directory.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ini_file.h"
#include "platform/platform.h"

namespace platform {

void WindowsDirectory(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  const char* dir = std::getenv("ZODIVEV_WINDOWS_DIR");
  std::snprintf(out, size, "%s", (dir != nullptr && *dir != '\0') ? dir : ".");
}

bool WriteProfileEntry(const char* section, const char* key, const char* value, const char* file) {
  if (section == nullptr || key == nullptr || value == nullptr || file == nullptr) return false;
  std::string path(file);
  if (path.find('/') == std::string::npos) {
    char dir[4096];
    WindowsDirectory(dir, sizeof dir);
    std::string folder(dir);
    if (folder.empty() || folder.back() != '/') folder += '/';
    path = folder + path;
  }
  // Like WritePrivateProfileString on Windows, a failure is only the result: the
  // caller does not look at it, and an event must not stop for it.
  std::string error;
  return UpdateIniFile(path.c_str(), section, key, value, &error);
}

}  // namespace platform
