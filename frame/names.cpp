// SPDX-License-Identifier: Apache-2.0
// The module's derived file names.
#include "frame/names.h"

#include <cstdio>
#include <cstring>

#include "frame/host/entry_points.h"
#include "frame/log.h"

// Derives the settings, batch and log file names from the module's path. The base name must be
// filled first, since the INI and BAT names and the log path are all formatted from it.
char ModuleBaseName[256];
char SettingsFileName[256];
char BatchFileName[256];

namespace frame {

void BaseNameOf(const char* path, char* out, unsigned size) {
  module_interface::BaseNameOf(path, out, size);
}

void BuildModuleNames(const char* modulePath, const std::tm& now) {
  BaseNameOf(modulePath, ModuleBaseName, sizeof ModuleBaseName);
  std::snprintf(SettingsFileName, sizeof SettingsFileName, "%s.INI", ModuleBaseName);
  // tm_mon counts from 0, so January is passed as 1.
  SetLogPathForDate(now.tm_mday, now.tm_mon + 1);
  std::snprintf(BatchFileName, sizeof BatchFileName, "%s.BAT", ModuleBaseName);
}

}  // namespace frame
