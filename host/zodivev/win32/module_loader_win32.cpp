// Loading plug-in modules with LoadLibrary.
#include <windows.h>

#include <algorithm>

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
  module_interface::BaseNameOf(module->path.c_str(), base, sizeof base);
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

// From the loaded image's export directory: the names it exports (an export
// by ordinal only has no name and is no part of the interface).
bool ExportedNames(const CLoadedModule& module, std::vector<std::string>* names,
                   std::string* error) {
  names->clear();
  const auto* base = static_cast<const unsigned char*>(module.handle);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT ||
      entry.VirtualAddress == 0 || entry.Size == 0) {
    *error = "cannot read the export table of " + module.path + ": it exports nothing";
    return false;
  }
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    names->emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace zodivev
