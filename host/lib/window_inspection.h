// SPDX-License-Identifier: Apache-2.0
// Looking into the modules' windows without drawing them: what each is, its
// text, place and state, and how they nest. For tests and diagnostics, and
// for the backends that draw them. From the thread that runs the dialog.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "frame/host/host_api.h"

class CWindow;

namespace zodivev {

enum class WindowKind { kPlain, kDialog, kLabel, kField, kButton };
struct CWindowInfo {
  WindowKind kind = WindowKind::kPlain;
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;  // as given to Create
  int size = -1;                            // a field's size, -1 for none
  bool created = false;
  bool visible = false;
  CWindow* parent = nullptr;
  size_t cursor = 0;  // a field's cursor position
};
// `window` as it stands; false when `window` or `info` is nullptr.
ZODIVEV_API bool DescribeWindow(const CWindow* window, CWindowInfo* info);
// The children of `parent` in the order of their creation.
ZODIVEV_API std::vector<CWindow*> ChildWindows(const CWindow* parent);
// The first created window with exactly this text, nullptr when none.
ZODIVEV_API CWindow* FindWindowByText(const std::string& text);
// The window that has the focus, nullptr when none.
ZODIVEV_API CWindow* FocusedWindow();

}  // namespace zodivev
