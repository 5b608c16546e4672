// SPDX-License-Identifier: Apache-2.0
// The file names derived from the module's own name at load.
#pragma once

#include <ctime>

// Each a NUL-terminated text of at most 255 characters. Written by DllMain
// before any worker runs; read without a lock afterwards.
extern char ModuleBaseName[256];    // "ORVALDIX" for ORVALDIX.so
extern char SettingsFileName[256];  // "ORVALDIX.INI"
extern char BatchFileName[256];     // "ORVALDIX.BAT"

namespace frame {

// Fills the names above (and LogPath, frame/log.h) from the module file's
// path and the local date `now`. Only the file name without its extension is
// used; directories and the drive are dropped.
void BuildModuleNames(const char* modulePath, const std::tm& now);

// The module base name of `path`: file name without directory and extension.
void BaseNameOf(const char* path, char* out, unsigned size);

}  // namespace frame
