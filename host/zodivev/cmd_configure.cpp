// zodivev configure: shows a module's configuration dialog (in the terminal,
// or as a window on Windows) without starting the module (no DllInit).
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "frame/host/window.h"
#include "host/lib/hostlib.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/module_loader.h"

namespace zodivev {

int ConfigureCommand(const std::vector<std::string>& args) {
  std::string workdir = ".";
  std::string module;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--workdir") {
      if (i + 1 >= args.size()) {
        Complain("configure: --workdir needs a value");
        return 2;
      }
      workdir = args[++i];
    } else if (a == "--help" || a == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      Complain("configure: unknown option " + a);
      PrintUsage(stderr);
      return 2;
    } else if (!module.empty()) {
      Complain("configure: one module at a time (got " + module + " and " + a + ")");
      return 2;
    } else {
      module = a;
    }
  }
  if (module.empty()) {
    Complain("configure: name the module, e.g. zodivev configure ORVALDIX.so");
    PrintUsage(stderr);
    return 2;
  }
  module = AbsolutePath(module);

  // Before anything is loaded: without a terminal there is nothing to show.
  std::string why;
  if (!DialogUsable(&why)) {
    Complain("configure: " + why);
    return 2;
  }
  if (chdir(workdir.c_str()) != 0) {
    Complain("configure: cannot change into working directory " + workdir + ": " +
             std::strerror(errno));
    return 2;
  }
  SetWindowBackend(WindowBackend::kDrawn);
  CLoadedModule loaded;
  if (!LoadModule(module, false, &loaded, &why)) {
    Complain("configure: " + why);
    return 2;
  }
  if (loaded.config == nullptr) {
    Complain("configure: module " + module +
             " has no configuration dialog (it does not export DllConfig)");
    return 2;
  }

  // The host's own top-level window: the module gives the focus back to it
  // when its dialog closes.
  CWindow hostWindow(nullptr);
  hostWindow.SetText("zodivev");
  hostWindow.SetFocus();
  loaded.config(&hostWindow);
  CWindow* dialog = VisibleDialog();
  if (dialog == nullptr) {
    char cwd[PATH_MAX];
    std::string where = getcwd(cwd, sizeof cwd) != nullptr ? cwd : workdir;
    Complain("configure: " + loaded.baseName + " showed no dialog: its settings file " +
             loaded.baseName + ".INI in " + where +
             " cannot be opened or created (is a directory in its place, or is it not "
             "readable and writable?)");
    return 1;
  }
  if (!RunDialogLoop(dialog, &why)) {
    Complain("configure: " + why);
    return 2;
  }
  return 0;
}

}  // namespace zodivev
