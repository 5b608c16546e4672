// DllConfig and the dialog's buttons.
#include "frame/config_dialog.h"

#include "frame/entry_points.h"

int DialogCreated = 0;
CWindow* OwnerWindow = nullptr;

extern "C" void DllConfig(CWindow* window) { OwnerWindow = window; }
void COkButton::OnCommand() {}
void CExitButton::OnCommand() {}
