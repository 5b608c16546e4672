// SPDX-License-Identifier: Apache-2.0
// LoadModule on every platform: the module file, its name and its entry
// points, looked up through the platform's loader.
#include <string>

#include "frame/host/entry_points.h"
#include "host/zodivev/module_loader.h"

namespace zodivev {

bool LoadModule(const std::string& path, bool needInit, CLoadedModule* module, std::string* error) {
  module->path = AbsolutePath(path);
  char base[256];
  module_interface::BaseNameOf(module->path.c_str(), base, sizeof base);
  module->baseName = base;
  std::string why;
  module->handle = OpenModuleFile(module->path, &why);
  if (module->handle == nullptr) {
    *error = "cannot load module " + path + ": " + why;
    return false;
  }
  module->init = reinterpret_cast<DllInitFn>(ModuleSymbol(module->handle, "DllInit"));
  module->loop = reinterpret_cast<DllLoopFn>(ModuleSymbol(module->handle, "DllLoop"));
  module->config = reinterpret_cast<DllConfigFn>(ModuleSymbol(module->handle, "DllConfig"));
  if (needInit && module->init == nullptr) {
    *error = "module " + path + " is not a plug-in: it does not export DllInit";
    return false;
  }
  return true;
}

}  // namespace zodivev
