// SPDX-License-Identifier: Apache-2.0
// The commissioning checks that every platform shares and that need nothing
// of the plug-in: the report, the options, the module file and its
// interface, the working directory and the serial port.
#include "host/zodivev/check.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "cmdline/trim.h"
#include "frame/host/zodivev.h"
#include "host/lib/checking.h"
#include "host/lib/panel_text.h"
#include "host/lib/port_map.h"
#include "host/lib/serial_mode.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/run_options.h"

namespace zodivev {
namespace check {

void CReport::Line(const char* prefix, const std::string& text) {
  std::printf("%s%s\n", prefix, text.c_str());
  std::fflush(stdout);
}

std::string Shown(const char* text) { return EscapeControlBytes(text); }

namespace {

std::string Describe(const CSerialMode& m) {
  const char* parity = m.parity == 'E'   ? "even parity"
                       : m.parity == 'O' ? "odd parity"
                                         : "no parity";
  return std::to_string(m.baud) + " baud, " + parity + ", " + std::to_string(m.dataBits) +
         " data bits, " + std::to_string(m.stopBits) +
         (m.stopBits == 1 ? " stop bit" : " stop bits");
}

std::string Listed(const std::vector<std::string>& names, size_t most) {
  std::string list;
  for (size_t i = 0; i < names.size() && i < most; ++i) list += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > most) list += ", ...";
  return list;
}

}  // namespace

int ParseCheckOptions(const std::vector<std::string>& args, CCheckOptions* o) {
  CRunOptions run;
  if (int rc = ParseRunOptions("check", args, &run); rc != 0) return rc;
  if (run.modules.size() > 1) {
    return cmdline::BadUsage(
        "check", "one module at a time (got " + run.modules[0] + " and " + run.modules[1] + ")");
  }
  if (run.modules.empty()) {
    return cmdline::BadUsage("check", std::string("name the module, e.g. ") +
                                          cmdline::Running().name +
                                          " check --workdir /var/lib/zodivev/main "
                                          "/usr/lib/zodivev/ORVALDIX.so");
  }
  // Paths given are relative to where the check was started, as for run.
  o->workdir = run.workdir;
  o->windowsDir = run.windowsDir.empty() ? "" : AbsolutePath(run.windowsDir);
  o->runDir = run.runDir.empty() ? "" : AbsolutePath(run.runDir);
  FindModule(run.modules[0], run.workdir, &o->module, &o->moduleNotFound);
  o->mapped = run.mapped;
  return 0;
}

bool CheckModule(CReport* r, const CCheckOptions& o, CLoadedModule* module) {
  const std::string& path = o.module;
  if (!o.moduleNotFound.empty()) {
    r->Problem(o.moduleNotFound);
    return false;
  }
  std::string error;
  if (!LoadModule(path, false, module, &error)) {
    r->Problem(error);
    return false;
  }
  r->Ok("module " + path + " loads");
  std::vector<std::string> names;
  if (!ExportedNames(*module, &names, &error)) {
    r->Problem(error + ": it is not a plug-in");
    return false;
  }
  auto exported = [&](const std::string& name) {
    return std::binary_search(names.begin(), names.end(), name);
  };
  std::vector<std::string> wanted, missing, entryPoints;
  for (const char* name : module_interface::kEntryPoints) {
    wanted.push_back(name);
    if (exported(name)) entryPoints.push_back(name);
  }
  for (const char* name : module_interface::kProcessMembers) wanted.push_back(name);
  for (const std::string& name : wanted)
    if (!exported(name)) missing.push_back(name);
  if (entryPoints.empty()) {
    r->Problem("module " + path + " is not a plug-in: it exports none of DllMain, DllInit, " +
               "DllLoop and DllConfig");
    return false;
  }
  if (!missing.empty()) {
    r->Problem("module " + path + " lacks part of the plug-in interface: it does not export " +
               Listed(missing, 6) + "; it is not a plug-in of this host");
    return false;
  }
  r->Ok("module " + path + " exports the plug-in interface (DllMain, DllInit, DllLoop, " +
        "DllConfig and the " + std::to_string(std::size(module_interface::kProcessMembers)) +
        " members of CProcess)");
  std::vector<std::string> extra;
  for (const std::string& name : names)
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) extra.push_back(name);
  if (!extra.empty())
    r->Note("module " + path + " also exports " + std::to_string(extra.size()) +
            " name(s) beyond the interface: " + Listed(extra, 5));
  return true;
}

bool CheckWorkdir(CReport* r, const CCheckOptions& o, std::string* workdir) {
  std::string why;
  if (!EnterWorkdir(o.workdir, workdir, &why)) {
    r->Problem("cannot change into working directory " + o.workdir + ": " + why);
    return false;
  }
  r->Ok("working directory " + *workdir);
  CheckUser(r);
  return true;
}

void CheckPort(CReport* r, const CCheckOptions& o, const std::string& portName,
               const std::string& modeText) {
  const std::string port = Shown(portName.c_str());
  const std::string shownMode = Shown(modeText.c_str());
  CSerialMode mode;
  std::string modeWhy;
  // The port class's own reading of the text: what it refuses, a start refuses.
  bool modeOk = ParseSerialMode(modeText, &mode, &modeWhy);
  if (modeOk)
    r->Ok("mode " + shownMode + ": " + Describe(mode));
  else
    r->Problem(ModeRefusedText(port, shownMode, modeWhy));

  std::string resolved, error;
  if (!ResolvePort(portName, &resolved, &error)) {
    r->Problem(UnmappedPortText(port, error));
    return;
  }
  const std::string device = ShownDevice(resolved);
  bool mapped = false;
  for (const std::string& name : o.mapped)
    mapped = mapped || SameNameNoCase(name, cmdline::TrimBlanks(portName));
  r->Ok("port " + port + " is " + device + PortOrigin(mapped));
  NoteDeviceNames(r, resolved);
  if (!modeOk) return;

  bool opened = TryPort(portName, modeText);
  std::vector<CStatusLine> printed = TakeStatusLines();
  if (opened) {
    r->Ok(device + " opens (" + kOpenedHow + ", " + Describe(mode) + ")");
    for (const CStatusLine& line : printed) r->Note(line.text);
    return;
  }
  for (const CStatusLine& line : printed) r->Problem(line.text);
  if (printed.empty()) r->Problem("cannot open " + device + " for " + port);
  NoteDeviceHolders(r, resolved);
}

namespace {
// The host's start-up blocks, as a run gives them.
struct CStartBlocks {
  unsigned char first[2760] = {};
  unsigned char second[120] = {};
};
}  // namespace

bool StartHeld(const CLoadedModule& module, int ms, CPortRequest* request) {
  if (module.init == nullptr) return false;
  SetCheckingMode({.readOnlyProfiles = true, .collectStatus = true, .holdPortOpens = true});
  // Both live as long as the process: the module keeps using them.
  auto* service = new CPipeService(module.baseName.c_str(), "");
  auto* blocks = new CStartBlocks;
  module.init(service, blocks->first, blocks->second);
  return WaitForPortRequest(ms, request);
}

int Conclude(const CReport& r, const std::string& module, const std::string& workdir) {
  if (r.problems() == 0) {
    std::printf("ok: a start of %s in %s would work\n", module.c_str(), workdir.c_str());
    std::fflush(stdout);
    return 0;
  }
  std::printf("note: %d problem%s found\n", r.problems(), r.problems() == 1 ? "" : "s");
  std::fflush(stdout);
  return 1;
}

}  // namespace check
}  // namespace zodivev
