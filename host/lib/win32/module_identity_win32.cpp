// SPDX-License-Identifier: Apache-2.0
// Which module's code holds an address, through the loader's module list:
// how a port knows the module that made it, for its course.
#include <windows.h>

#include <string>

#include "frame/host/entry_points.h"
#include "host/lib/port_watch.h"

namespace zodivev {
namespace portwatch {

std::string ModuleOfAddress(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module))
    return "";
  char path[MAX_PATH] = "";
  if (GetModuleFileNameA(module, path, sizeof path) == 0) return "";
  char base[256];
  module_interface::BaseNameOf(path, base, sizeof base);
  return base;
}

}  // namespace portwatch
}  // namespace zodivev
