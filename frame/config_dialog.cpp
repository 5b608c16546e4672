// SPDX-License-Identifier: Apache-2.0
// DllConfig and the dialog's buttons: the serial port and its mode, read
// from the settings file when the dialog opens and stored there by "Ok".
// Stored values apply from the next start.
#include "frame/config_dialog.h"

#include "frame/host/entry_points.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"

int DialogCreated = 0;
CWindow* OwnerWindow = nullptr;

namespace {
// The profile texts of the dialog: one buffer of this size with the
// terminator, as the profile reads and the fields' texts are copied.
constexpr unsigned kTextBufferSize = 1024;
const char kSection[] = "Config";

// Positions and sizes are in dialog units; the field sizes are the most
// characters that can be typed in.
void CreateDialogWindows() {
  ConfigDialog.Create("ORVALDIX configuration", 12, 12, 318, 342);
  PortLabel.Create("Port:", 10, 18, 140, 18);
  PortField.Create("", 160, 15, 140, 24, 4);
  ModeLabel.Create("Mode:", 10, 48, 140, 18);
  ModeField.Create("", 160, 45, 140, 24, 20);
  OkButton.Create("Ok", 10, 280, 90, 28);
  ExitButton.Create("Exit", 210, 280, 90, 28);
}
}  // namespace

extern "C" void DllConfig(CWindow* window) {
  CUserProfile profile(SettingsFileName, 0);
  if (DialogCreated == 0) {
    CreateDialogWindows();
    DialogCreated = 1;
  }
  OwnerWindow = window;
  if (profile.OpenProfile() != 0) {
    char buffer[kTextBufferSize];
    // Terminated whatever the read does: its result is not looked at.
    buffer[0] = 0;
    profile.ReadProfileString(kSection, "Port", frame::kDefaultPort, sizeof buffer, buffer);
    buffer[sizeof buffer - 1] = 0;
    PortField.SetText(buffer);
    buffer[0] = 0;
    profile.ReadProfileString(kSection, "Mode", frame::kDefaultMode, sizeof buffer, buffer);
    buffer[sizeof buffer - 1] = 0;
    ModeField.SetText(buffer);
    ConfigDialog.SetVisible();
    ConfigDialog.SetFocus();
  }
  // The profile's use ends with the object.
}

void COkButton::OnCommand() {
  CUserProfile profile(SettingsFileName, 0);
  if (profile.OpenProfile() != 0) {
    char buffer[kTextBufferSize];
    PortField.GetText(buffer, sizeof buffer);
    profile.WriteProfileStringA(kSection, "Port", buffer);
    ModeField.GetText(buffer, sizeof buffer);
    profile.WriteProfileStringA(kSection, "Mode", buffer);
    profile.CloseProfile();
  }
  // Closes as "Exit" does, whether or not anything was stored.
  ExitButton.OnCommand();
}

void CExitButton::OnCommand() {
  if (CWindow* dialog = Parent()) dialog->SetInvisible();
  // A null owner (a host that passed none) gets nothing.
  if (OwnerWindow != nullptr) OwnerWindow->SetFocus();
}
