// SPDX-License-Identifier: Apache-2.0
// The state behind the window classes, shared by the backend-independent
// part (window.cpp) and the drawing backends (posix/window_curses.cpp,
// win32/window_win32.cpp). Private to the host library.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/lib/window_inspection.h"

class CWindow;

struct CWindowState {
  CWindow* self = nullptr;
  CWindow* parent = nullptr;
  zodivev::WindowKind kind = zodivev::WindowKind::kPlain;
  std::string text;
  // Position and size as the module gives them (dialog units: 8 per
  // terminal column, 16 per row), relative to the parent's inside.
  int x = 0, y = 0, width = 0, height = 0;
  // The most characters that typing puts into a field; -1: no limit.
  int size = -1;
  bool created = false;
  bool visible = false;
  // Created children, in the order of their creation: the focus order.
  std::vector<CWindow*> children;
  // A field's cursor (0 .. text length) and the first character shown.
  size_t cursor = 0;
  size_t scroll = 0;
};

namespace zodivev::windows {

// The window that has the focus (nullptr: none).
CWindow* Focus();
void SetFocusTo(CWindow* window);

// Whether `window` takes the focus: a created, visible field or button.
bool Focusable(const CWindow* window);

// The drawn backend's event loop (curses or the system's controls) for a
// visible dialog on a display that can show it, until the dialog is hidden.
bool RunDrawnDialog(CWindow* dialog, std::string* error);

}  // namespace zodivev::windows
