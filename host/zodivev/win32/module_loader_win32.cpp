// Loading plug-in modules with LoadLibrary.
#include <windows.h>

#include "frame/names.h"
#include "host/zodivev/module_loader.h"
#include "platform/win32/win32_error.h"

namespace zodivev {

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  char full[MAX_PATH * 4];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return path;
  return std::string(full, n);
}

bool LoadModule(const std::string& path, bool needInit, CLoadedModule* module, std::string* error) {
  module->path = AbsolutePath(path);
  char base[256];
  frame::BaseNameOf(module->path.c_str(), base, sizeof base);
  module->baseName = base;
  DWORD attributes = GetFileAttributesA(module->path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "cannot load module " + path + ": no such file";
    return false;
  }
  // A full path, and the module's own folder searched for what it needs:
  // never a module of that name from elsewhere.
  HMODULE handle = LoadLibraryExA(module->path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (handle == nullptr) {
    *error = "cannot load module " + path + ": " + platform::Win32Message(GetLastError());
    return false;
  }
  module->handle = handle;
  // The entry points are plain C functions; the cast goes through the
  // generic function pointer that GetProcAddress gives.
  auto lookup = [handle](const char* name) {
    return reinterpret_cast<void (*)()>(GetProcAddress(handle, name));
  };
  module->init = reinterpret_cast<DllInitFn>(lookup("DllInit"));
  module->loop = reinterpret_cast<DllLoopFn>(lookup("DllLoop"));
  module->config = reinterpret_cast<DllConfigFn>(lookup("DllConfig"));
  if (needInit && module->init == nullptr) {
    *error = "module " + path + " is not a plug-in: it does not export DllInit";
    return false;
  }
  return true;
}

}  // namespace zodivev
