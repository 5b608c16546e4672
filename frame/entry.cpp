// SPDX-License-Identifier: Apache-2.0
// The module's entry points and the objects that live from load to unload.
#include <cstring>
#include <ctime>
#include <string>

#include "events/output.h"
#include "events/refusals.h"
#include "events/settings_findings.h"
#include "frame/config_dialog.h"
#include "frame/host/entry_points.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "link/link.h"
#include "link/watchdog.h"
#include "platform/platform.h"

namespace {
// Copies of the host's start-up blocks; nothing reads them after the copy.
unsigned char HostBlock2760[2760];
unsigned char HostBlock120[120];
}  // namespace

// Built in this order at load and destroyed in the reverse order at unload.
// Nothing else refers to the file object.
static CDosFile DosFile("." PLATFORM_DIR_SEP "KJTINI.DBF");
CDialogWin ConfigDialog(nullptr);
CBlackText PortLabel(&ConfigDialog);
CSizedEF PortField(&ConfigDialog);
CBlackText ModeLabel(&ConfigDialog);
CSizedEF ModeField(&ConfigDialog);
COkButton OkButton(&ConfigDialog);
CExitButton ExitButton(&ConfigDialog);
// Last: DllMain runs after the objects above are built, and at unload before
// they are destroyed.
static platform::CModuleHooks Hooks(&DllMain);

extern "C" int DllMain(void*, unsigned long reason, void*) {
  if (reason != platform::kProcessAttach) return 1;
  char path[256];
  platform::ModuleFilePath(path, sizeof path);
  std::tm now{};
  platform::LocalTime(std::time(nullptr), &now);
  frame::BuildModuleNames(path, now);
  return 1;
}

namespace {
// What the commissioning check would call a problem of these settings, a
// warning line each, and which event types are passed on: a start says what
// `orvaldix check` says, so that nothing is dropped without a word.
void SayStartFindings(CHostService* host) {
  if (host == nullptr) return;
  char rawPort[256] = "";
  CUserProfile probe(SettingsFileName, 0);
  if (probe.OpenProfile() != 0) {
    probe.ReadProfileString("Config", "Port", frame::kDefaultPort, sizeof rawPort, rawPort);
    probe.CloseProfile();
  }
  for (const std::string& problem : events::SettingsProblems(rawPort, Settings.Port))
    host->ShowStatus(("warning: " + problem).c_str());
  std::string types = events::EventTypesLine();
  if (!types.empty()) host->ShowStatus(types.c_str());
}
}  // namespace

extern "C" void DllInit(CHostService* host, void* block2760, void* block120) {
  CUserProfile profile(SettingsFileName, 0);
  if (block2760 != nullptr) std::memcpy(HostBlock2760, block2760, sizeof HostBlock2760);
  if (block120 != nullptr) std::memcpy(HostBlock120, block120, sizeof HostBlock120);
  LoadSettings(&profile, host);
  SayStartFindings(host);
  panellink::LoadWatchdogCounter();
  events::ForgetRefusals();
  // A hand-off that cannot work is said once here, not only per event.
  SayHandOffProblems(host);
  if (Settings.WatchDogActive != 0) panellink::SayAlarmProblem(host);
  // The watchdog first, so that the countdown is running before the link.
  if (Settings.WatchDogActive != 0) platform::StartThread(&WatchdogThread, host);
  platform::StartThread(&PortThread, host);
}
