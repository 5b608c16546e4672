// SPDX-License-Identifier: Apache-2.0
// The profile writer of the message files: the system's own, in the Windows
// directory (or the folder that ZODIVEV_WINDOWS_DIR names, for tests and for
// a host that keeps its files elsewhere).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {

void WindowsDirectory(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  const char* dir = std::getenv("ZODIVEV_WINDOWS_DIR");
  if (dir != nullptr && *dir != '\0') {
    std::snprintf(out, size, "%s", dir);
    return;
  }
  char system[MAX_PATH + 1];
  UINT n = GetWindowsDirectoryA(system, sizeof system);
  std::snprintf(out, size, "%s", (n > 0 && n < sizeof system) ? system : ".");
}

bool WriteProfileEntry(const char* section, const char* key, const char* value, const char* file) {
  if (section == nullptr || key == nullptr || value == nullptr || file == nullptr) return false;
  // A bare name is kept by the system in the Windows directory itself; only
  // a folder named by ZODIVEV_WINDOWS_DIR needs the full path.
  std::string path(file);
  const char* dir = std::getenv("ZODIVEV_WINDOWS_DIR");
  if (std::strpbrk(file, "\\/:") == nullptr && dir != nullptr && *dir != '\0') {
    path = dir;
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    path += file;
  }
  return ::WritePrivateProfileStringA(section, key, value, path.c_str()) != 0;
}

}  // namespace platform
