// SPDX-License-Identifier: Apache-2.0
// zodivev configure: shows a module's configuration dialog (in the terminal,
// or as a window on Windows); once it is left, the module is started as the
// check starts it, holding and writing nothing, to see whether its port's
// mode would open.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "frame/host/window.h"
#include "host/lib/checking.h"
#include "host/lib/panel_text.h"
#include "host/lib/serial_mode.h"
#include "host/lib/window_driver.h"
#include "host/zodivev/check.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/module_loader.h"

namespace zodivev {
namespace {

// How long the module may take from its start to asking for its port.
constexpr int kPortRequestMs = 5000;

// The dialog stores what was typed, as it is: whether the port's mode that
// is now in the settings would open, only a start shows. So the module is
// started as the check starts it (reading its settings, writing nothing,
// holding the port it asks for), and the mode it asks for is read by the
// port class's own parser.
void WarnOfRefusedMode(const CLoadedModule& loaded) {
  CPortRequest request;
  if (!check::StartHeld(loaded, kPortRequestMs, &request)) return;
  TakeStatusLines();
  CSerialMode mode;
  std::string why;
  if (ParseSerialMode(request.mode, &mode, &why)) return;
  cmdline::Complain("configure: warning: a start of " + loaded.baseName +
                    " with these settings ends at once (exit code 2): " +
                    ModeRefusedText(EscapeControlBytes(request.port.c_str()),
                                    EscapeControlBytes(request.mode.c_str()), why) +
                    "; run configure again to mend it");
}

// Loads `module` for its dialog, in `workdir`, with the drawn windows.
// false, told with Complain, when there is no dialog to show: no terminal
// (looked at before anything is loaded), or a module without one.
bool LoadForDialog(const std::string& module, const std::string& workdir, CLoadedModule* loaded) {
  std::string why;
  if (!DialogUsable(&why)) {
    cmdline::Complain("configure: " + why);
    return false;
  }
  if (chdir(workdir.c_str()) != 0) {
    cmdline::Complain("configure: cannot change into working directory " + workdir + ": " +
                      std::strerror(errno));
    return false;
  }
  SetWindowBackend(WindowBackend::kDrawn);
  if (!LoadModule(module, false, loaded, &why)) {
    cmdline::Complain("configure: " + why);
    return false;
  }
  if (loaded->config == nullptr) {
    cmdline::Complain("configure: module " + module +
                      " has no configuration dialog (it does not export DllConfig)");
    return false;
  }
  return true;
}

// Shows the module's dialog over `hostWindow` until it is left: 0.
// Otherwise the exit code, told with Complain: 1 when the module showed
// none (its settings file cannot be had), 2 when the dialog's input ended.
int ShowDialog(const CLoadedModule& loaded, const std::string& workdir, CWindow* hostWindow) {
  hostWindow->SetText("zodivev");
  hostWindow->SetFocus();
  loaded.config(hostWindow);
  CWindow* dialog = VisibleDialog();
  if (dialog == nullptr) {
    char cwd[PATH_MAX];
    std::string where = getcwd(cwd, sizeof cwd) != nullptr ? cwd : workdir;
    cmdline::Complain("configure: " + loaded.baseName + " showed no dialog: its settings file " +
                      loaded.baseName + ".INI in " + where +
                      " cannot be opened or created (is a directory in its place, or is it not "
                      "readable and writable?)");
    return 1;
  }
  if (std::string why; !RunDialogLoop(dialog, &why)) {
    cmdline::Complain("configure: " + why);
    return 2;
  }
  return 0;
}

}  // namespace

int ConfigureCommand(const std::vector<std::string>& args) {
  struct CConfigureOptions {
    std::string workdir = ".";
  };
  using CTable = cmdline::COptionTable<CConfigureOptions>;
  static const CTable kTable = {CTable::Text("workdir", &CConfigureOptions::workdir)};
  cmdline::CParsed parsed;
  CConfigureOptions o;
  if (int rc = cmdline::ParseCommand("configure", args, kTable, &parsed, &o); rc >= 0) return rc;
  const std::string& workdir = o.workdir;
  std::string module;
  if (parsed.operands.size() > 1)
    return cmdline::BadUsage("configure", "one module at a time (got " + parsed.operands[0] +
                                              " and " + parsed.operands[1] + ")");
  if (parsed.operands.empty())
    return cmdline::BadUsage("configure", "name the module, e.g. zodivev configure ORVALDIX.so");
  module = parsed.operands[0];
  if (std::string why; !FindModule(module, workdir, &module, &why)) {
    cmdline::Complain("configure: " + why);
    return 2;
  }

  CLoadedModule loaded;
  if (!LoadForDialog(module, workdir, &loaded)) return 2;
  // The host's own top-level window: the module gives the focus back to it
  // when its dialog closes.
  CWindow hostWindow(nullptr);
  if (int rc = ShowDialog(loaded, workdir, &hostWindow); rc != 0) return rc;
  WarnOfRefusedMode(loaded);
  // The module's start above left its workers running: end without its
  // destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace zodivev
