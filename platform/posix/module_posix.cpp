// SPDX-License-Identifier: Apache-2.0
// The module's own file and its load/unload hooks on a dlopen()ed object.
#include <dlfcn.h>

#include <cstring>

#include "platform/platform.h"

namespace platform {

size_t ModuleFilePath(char* buffer, size_t size) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  Dl_info info{};
  // Any address inside this object names the object that holds it.
  if (dladdr(reinterpret_cast<void*>(&ModuleFilePath), &info) == 0 || info.dli_fname == nullptr)
    return 0;
  std::snprintf(buffer, size, "%s", info.dli_fname);
  return std::strlen(buffer);
}

namespace {
void* ModuleHandle() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleFilePath), &info) == 0) return nullptr;
  return info.dli_fbase;
}
}  // namespace

CModuleHooks::CModuleHooks(ModuleEntry entry) : entry_(entry) {
  entry_(ModuleHandle(), kProcessAttach, nullptr);
}

CModuleHooks::~CModuleHooks() { entry_(ModuleHandle(), kProcessDetach, nullptr); }

}  // namespace platform
