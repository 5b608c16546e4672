// The module's derived file names.
#include "frame/names.h"

#include <cstdio>
#include <cstring>

#include "frame/log.h"

char ModuleBaseName[256];
char SettingsFileName[256];
char BatchFileName[256];

namespace frame {

void BaseNameOf(const char* path, char* out, unsigned size) {
  if (size == 0) return;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
  const char* dot = std::strrchr(name, '.');
  size_t len = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
  if (len >= size) len = size - 1;
  std::memcpy(out, name, len);
  out[len] = '\0';
}

void BuildModuleNames(const char* modulePath, const std::tm& now) {
  BaseNameOf(modulePath, ModuleBaseName, sizeof ModuleBaseName);
  std::snprintf(SettingsFileName, sizeof SettingsFileName, "%s.INI", ModuleBaseName);
  SetLogPathForDate(now.tm_mday, now.tm_mon + 1);
  std::snprintf(BatchFileName, sizeof BatchFileName, "%s.BAT", ModuleBaseName);
}

}  // namespace frame
