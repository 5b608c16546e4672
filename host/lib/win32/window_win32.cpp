// The dialog's drawing on Win32: not there yet. The window classes keep
// their state (window.cpp) and the headless backend drives them; a console
// dialog is the POSIX build's.
#include <string>

#include "frame/host/window.h"
#include "host/lib/hostlib.h"

namespace zodivev {

bool TerminalUsable(std::string* why) {
  if (why != nullptr) *why = "this build of the host has no console dialog; use the POSIX build";
  return false;
}

bool RunDialogLoop(CWindow*, std::string* error) {
  if (error != nullptr)
    *error = "this build of the host has no console dialog; edit the settings file instead";
  return false;
}

}  // namespace zodivev
