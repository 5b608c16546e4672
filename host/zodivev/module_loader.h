// SPDX-License-Identifier: Apache-2.0
// Loading a plug-in module and looking up its entry points.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "frame/host/entry_points.h"

namespace zodivev {

struct CLoadedModule {
  std::string path;      // absolute path of the module file
  std::string baseName;  // file name without directory and extension
  void* handle = nullptr;
  DllInitFn init = nullptr;
  DllLoopFn loop = nullptr;
  DllConfigFn config = nullptr;
};

// Loads `path` through the platform's loader (never unloaded). With
// `needInit` the module must export DllInit. false, with the file and the
// reason in `error`, on failure.
bool LoadModule(const std::string& path, bool needInit, CLoadedModule* module, std::string* error);

// The module file of an operand, before the command changes into its
// working folder `workdir`: a path with a folder in it is taken relative to
// where the command was started; a bare file name is looked for there, then
// in the working folder, then in the package's module folder
// (PackageModuleFolder), and the first file found is taken. `path` is
// absolute. false, with each place tried in `error`, when none has it.
bool FindModule(const std::string& given, const std::string& workdir, std::string* path,
                std::string* error);

// The names a loaded module exports (its dynamic symbol table, or its export
// directory on Windows), sorted. false, with the reason, when they cannot be
// read.
bool ExportedNames(const CLoadedModule& module, std::vector<std::string>* names,
                   std::string* error);

// ---- Given by the platform (posix/module_loader_posix.cpp, win32/module_loader_win32.cpp)

// Whether `name` holds a folder part (a separator, or on Windows a drive).
bool HasFolderPart(const std::string& name);
// Whether a file (not a folder) is at `path`.
bool ModuleFileExists(const std::string& path);
// Loads the module file at the absolute `path` (never unloaded): its handle,
// or nullptr with the reason ("no such file", the loader's message).
void* OpenModuleFile(const std::string& path, std::string* why);
// An exported function of the module, nullptr when it has none. The entry
// points are plain C functions: the generic function type carries them to
// their own types without a cast between functions and objects.
using CModuleFunction = void (*)();
CModuleFunction ModuleSymbol(void* handle, const char* name);

// Whether two names (of modules, of ports) are the same without regard to
// the case of ASCII letters.
inline bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The absolute form of `path` (relative to the current directory).
std::string AbsolutePath(const std::string& path);

// Where the package keeps its modules, from the running program's own
// location: <prefix>/lib/zodivev for <prefix>/bin/zodivev (/usr/lib/zodivev/
// for the package), the program's own folder on Windows. Empty when the
// program's location cannot be read.
std::string PackageModuleFolder();

}  // namespace zodivev
