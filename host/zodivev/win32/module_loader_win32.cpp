// SPDX-License-Identifier: Apache-2.0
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

bool HasFolderPart(const std::string& name) {
  return name.find_first_of("/\\:") != std::string::npos;
}

bool ModuleFileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The programs and the modules stand in one folder on Windows.
std::string PackageModuleFolder() {
  char self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) return "";
  std::string program(self, n);
  size_t slash = program.find_last_of("\\/");
  return slash == std::string::npos ? "" : program.substr(0, slash);
}

void* OpenModuleFile(const std::string& path, std::string* why) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *why = "no such file";
    return nullptr;
  }
  // A full path, and the module's own folder searched for what it needs:
  // never a module of that name from elsewhere.
  HMODULE handle = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (handle == nullptr) *why = platform::Win32Message(GetLastError());
  return handle;
}

CModuleFunction ModuleSymbol(void* handle, const char* name) {
  return reinterpret_cast<CModuleFunction>(GetProcAddress(static_cast<HMODULE>(handle), name));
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
