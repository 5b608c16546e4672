// SPDX-License-Identifier: Apache-2.0
// LoadModule on every platform: the module file, its name and its entry
// points, looked up through the platform's loader.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "frame/host/entry_points.h"
#include "host/zodivev/module_loader.h"

namespace zodivev {

bool FindModule(const std::string& operand, const std::string& workdir, std::string* path,
                std::string* error) {
  const std::string given = operand;  // `path` may be the operand itself
  *path = AbsolutePath(given);
  if (HasFolderPart(given) || given.empty()) return true;
  // The places, in order, each with what a message calls it; one folder
  // named twice is tried once.
  std::vector<std::pair<std::string, std::string>> places{{*path, "the folder it was started in"}};
  std::string site = std::filesystem::path(AbsolutePath(workdir.empty() ? "." : workdir))
                         .lexically_normal()
                         .string();
  if (!site.empty() && site.back() != '/' && site.back() != '\\') site += '/';
  places.emplace_back(site + given, "the working folder");
  std::string packaged = PackageModuleFolder();
  if (!packaged.empty()) places.emplace_back(packaged + "/" + given, "the package's module folder");
  std::string tried;
  std::vector<std::string> seen;
  for (const auto& [candidate, place] : places) {
    if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) continue;
    seen.push_back(candidate);
    if (ModuleFileExists(candidate)) {
      *path = candidate;
      return true;
    }
    tried += (tried.empty() ? "not in " : ", nor in ") + place + " (" + candidate + ")";
  }
  *error = "cannot find module " + given + ": " + tried + "; give the module's path";
  return false;
}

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
