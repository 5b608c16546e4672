// SPDX-License-Identifier: Apache-2.0
// Which module's code holds an address, through the dynamic linker: how a
// port knows the module that made it, for its course and its trace lines.
#include <dlfcn.h>

#include <string>

#include "frame/host/entry_points.h"
#include "host/lib/port_watch.h"

namespace zodivev {
namespace portwatch {

std::string ModuleOfAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  char base[256];
  module_interface::BaseNameOf(info.dli_fname, base, sizeof base);
  return base;
}

}  // namespace portwatch
}  // namespace zodivev
