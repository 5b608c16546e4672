// Loading a plug-in module and looking up its entry points.
#pragma once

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

// Loads `path` with dlopen (never unloaded). With `needInit` the module must
// export DllInit. false, with the file and the reason in `error`, on failure.
bool LoadModule(const std::string& path, bool needInit, CLoadedModule* module, std::string* error);

// The names a loaded module exports (its dynamic symbol table, or its export
// directory on Windows), sorted. false, with the reason, when they cannot be
// read.
bool ExportedNames(const CLoadedModule& module, std::vector<std::string>* names,
                   std::string* error);

// The absolute form of `path` (relative to the current directory).
std::string AbsolutePath(const std::string& path);

}  // namespace zodivev
