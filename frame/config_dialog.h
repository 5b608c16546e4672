// SPDX-License-Identifier: Apache-2.0
// The configuration dialog: the port and its mode, stored by "Ok".
#pragma once

#include "frame/host/window.h"

class COkButton : public CPushButton {
 public:
  explicit COkButton(CWindow* parent) : CPushButton(parent) {}
  void OnCommand() override;
};

class CExitButton : public CPushButton {
 public:
  explicit CExitButton(CWindow* parent) : CPushButton(parent) {}
  void OnCommand() override;
};

// The dialog's objects, built at load and destroyed at unload (frame/entry.cpp).
extern CDialogWin ConfigDialog;
extern CBlackText PortLabel;
extern CSizedEF PortField;
extern CBlackText ModeLabel;
extern CSizedEF ModeField;
extern COkButton OkButton;
extern CExitButton ExitButton;

extern int DialogCreated;
extern CWindow* OwnerWindow;
