// SPDX-License-Identifier: Apache-2.0
// The module's own file. The system calls the module's DllMain itself, so
// the load/unload hooks have nothing to do here.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

size_t ModuleFilePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  // Any address inside this module names the module that holds it: this code
  // is linked into the plug-in, and into the host's programs for their own
  // use.
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&ModuleFilePath), &module))
    return 0;
  DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  DWORD n = GetModuleFileNameA(module, buffer, capacity);
  // A path that did not fit comes back cut and, on older systems, without
  // its terminator.
  if (n >= capacity) n = capacity - 1;
  buffer[n] = '\0';
  return n;
}

CModuleHooks::CModuleHooks(ModuleEntry entry) : entry_(entry) {}

CModuleHooks::~CModuleHooks() = default;

}  // namespace platform
