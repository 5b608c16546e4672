// SPDX-License-Identifier: Apache-2.0
// Driving the modules' windows: which backend shows them, the dialog's
// event loop, and the keys and typing that drive a dialog without a display
// (tests, zodivev configure --headless).
//
// The window classes keep their state in the library whatever the backend;
// the drawn backend (curses in a terminal on POSIX, the system's controls on
// Windows) shows it inside RunDialogLoop only, so windows may be built
// before anything is set up (as static objects of a module). Window calls
// come from one thread, the one that runs the dialog.
#pragma once

#include <string>

#include "frame/host/host_api.h"

class CWindow;

namespace zodivev {

enum class WindowBackend { kHeadless, kDrawn };
ZODIVEV_API void SetWindowBackend(WindowBackend backend);
ZODIVEV_API WindowBackend CurrentWindowBackend();

// Whether this process can show a dialog: on POSIX stdin and stdout are a
// terminal and TERM names a terminal type that can address the cursor; on
// Windows the process runs on a desktop that the user sees. false, with what
// is wrong, otherwise.
ZODIVEV_API bool DialogUsable(std::string* why);

// Runs the event loop until `dialog` is hidden (drawn backend). false, with
// the reason, when the dialog cannot be shown, when its input ends (the
// terminal's, or the window is gone) while the dialog is still shown, or
// with the headless backend (which is driven by PressKey and TypeText
// instead).
ZODIVEV_API bool RunDialogLoop(CWindow* dialog, std::string* error);

// The first created dialog that is visible, nullptr when none.
ZODIVEV_API CWindow* VisibleDialog();

// Keys of the dialog, as the curses backend maps the terminal's keys:
// Tab/Shift-Tab and Down/Up move the focus in creation order (Left/Right too
// on a button); in a field Left/Right/Home/End move the cursor, Backspace
// and Delete erase, Clear (Ctrl-U) empties the field and Enter moves on to
// the next window; Enter (or Space) on a button presses it (OnCommand); Esc
// calls the dialog's OnEscape, whose default presses the dialog's "Exit" (or
// "Cancel") button, and hides the dialog when it is still shown after that.
enum class DialogKey {
  kTab,
  kBackTab,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kBackspace,
  kDelete,
  kClear,
  kEnter,
  kEscape
};
ZODIVEV_API void PressKey(CWindow* dialog, DialogKey key);
// Types `text` character by character into the focused window of `dialog`:
// bytes as the module stores them, one byte a character (control bytes and
// DEL are not typed; a field takes no more than its size).
ZODIVEV_API void TypeText(CWindow* dialog, const std::string& text);

}  // namespace zodivev
