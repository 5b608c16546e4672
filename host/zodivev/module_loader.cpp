// Loading plug-in modules with dlopen.
#include "host/zodivev/module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "frame/names.h"

namespace zodivev {

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

bool LoadModule(const std::string& path, bool needInit, CLoadedModule* module,
                std::string* error) {
  module->path = AbsolutePath(path);
  char base[256];
  frame::BaseNameOf(module->path.c_str(), base, sizeof base);
  module->baseName = base;
  if (access(module->path.c_str(), R_OK) != 0) {
    *error = "cannot load module " + path + ": no such file";
    return false;
  }
  dlerror();
  // A path with a slash makes dlopen take the file itself, never a search.
  module->handle = dlopen(module->path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module->handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load module " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  module->init = reinterpret_cast<DllInitFn>(dlsym(module->handle, "DllInit"));
  module->loop = reinterpret_cast<DllLoopFn>(dlsym(module->handle, "DllLoop"));
  module->config = reinterpret_cast<DllConfigFn>(dlsym(module->handle, "DllConfig"));
  if (needInit && module->init == nullptr) {
    *error = "module " + path + " is not a plug-in: it does not export DllInit";
    return false;
  }
  return true;
}

}  // namespace zodivev
