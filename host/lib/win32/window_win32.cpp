// SPDX-License-Identifier: Apache-2.0
// The dialog on Windows: the window classes' state (window.cpp) shown as a
// top-level window with the system's own controls: STATIC for labels, EDIT
// for fields, BUTTON for buttons. The controls hold the texts while the
// dialog is shown; before a module's command runs, their texts and the focus
// go back into the state, and what the command changed comes out again.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "frame/host/window.h"
#include "host/lib/window_driver.h"
#include "host/lib/window_inspection.h"
#include "host/lib/window_state.h"
#include "platform/win32/win32_error.h"

namespace zodivev {
namespace {

const char kClassName[] = "ZodivevDialog";
// Control ids above the system's IDOK and IDCANCEL, which the dialog
// manager sends for Enter and Esc.
constexpr int kFirstControlId = 100;

// The dialog being shown: one at a time, on the thread that runs it.
struct CShownDialog {
  CWindow* dialog = nullptr;
  HWND window = nullptr;
  std::vector<std::pair<CWindow*, HWND>> controls;
};
CShownDialog* shown = nullptr;

std::string WindowText(HWND window) {
  int n = GetWindowTextLengthA(window);
  std::string text(static_cast<size_t>(n < 0 ? 0 : n) + 1, '\0');
  int got = GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(got < 0 ? 0 : got));
  return text;
}

// Controls to state: the fields' texts as the user left them, and the focus.
void PullState(CShownDialog* d) {
  HWND focus = GetFocus();
  for (auto& [window, control] : d->controls) {
    CWindowState* s = window->State();
    if (s->kind == WindowKind::kField) {
      std::string text = WindowText(control);
      if (text != s->text) {
        s->text = std::move(text);
        s->cursor = s->text.size();
      }
    }
    if (control == focus) windows::SetFocusTo(window);
  }
}

// State to controls, after a module's command: changed texts, visibility
// and the focus. A hidden dialog is taken down.
void PushState(CShownDialog* d) {
  if (!d->dialog->State()->visible) {
    DestroyWindow(d->window);
    d->window = nullptr;
    return;
  }
  for (auto& [window, control] : d->controls) {
    const CWindowState* s = window->State();
    if (WindowText(control) != s->text) SetWindowTextA(control, s->text.c_str());
    ShowWindow(control, s->visible ? SW_SHOWNA : SW_HIDE);
    if (windows::Focus() == window && GetFocus() != control) {
      SetFocus(control);
      // A field is entered at the end of its text, as in the terminal.
      if (s->kind == WindowKind::kField)
        SendMessageA(control, EM_SETSEL, s->text.size(), s->text.size());
    }
  }
}

CWindow* ControlById(const CShownDialog* d, int id) {
  size_t index = static_cast<size_t>(id - kFirstControlId);
  return id >= kFirstControlId && index < d->controls.size() ? d->controls[index].first : nullptr;
}

void Escape(CShownDialog* d) {
  PullState(d);
  PressKey(d->dialog, DialogKey::kEscape);
  PushState(d);
}

LRESULT CALLBACK DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  CShownDialog* d = shown;
  if (d == nullptr || d->window != window) return DefWindowProcA(window, message, wparam, lparam);
  switch (message) {
    case WM_COMMAND: {
      int id = LOWORD(wparam);
      if (id == IDCANCEL) {
        Escape(d);
      } else if (id == IDOK) {
        // Enter in a field: on to the next window, as in the terminal, so
        // that Enter never stores by accident.
        HWND next = GetNextDlgTabItem(window, GetFocus(), FALSE);
        if (next != nullptr) SetFocus(next);
      } else if (CWindow* control = ControlById(d, id);
                 control != nullptr && HIWORD(wparam) == BN_CLICKED &&
                 control->State()->kind == WindowKind::kButton) {
        PullState(d);
        control->OnCommand();
        PushState(d);
      }
      return 0;
    }
    case WM_CLOSE:
      // The title bar's close box: as Esc, the module's cancelling button.
      Escape(d);
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

// A field that takes no typed character at all (size 0): EM_SETLIMITTEXT
// cannot say that, 0 means the system's largest.
LRESULT CALLBACK NoTypingProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  WNDPROC original = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if ((message == WM_CHAR && wparam >= 0x20) || message == WM_PASTE) return 0;
  return CallWindowProcA(original, window, message, wparam, lparam);
}

bool RegisterDialogClass(std::string* error) {
  WNDCLASSEXA wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DialogProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClassName;
  if (RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) return true;
  *error = "cannot register the dialog's window class: " + platform::Win32Message(GetLastError());
  return false;
}

bool CreateControls(CShownDialog* d, HFONT font, std::string* error) {
  int id = kFirstControlId;
  for (CWindow* child : ChildWindows(d->dialog)) {
    const CWindowState* s = child->State();
    const char* cls = nullptr;
    DWORD style = WS_CHILD | (s->visible ? WS_VISIBLE : 0);
    DWORD exStyle = 0;
    switch (s->kind) {
      case WindowKind::kLabel:
        cls = "STATIC";
        style |= SS_LEFT;
        break;
      case WindowKind::kField:
        cls = "EDIT";
        style |= WS_TABSTOP | ES_AUTOHSCROLL;
        exStyle = WS_EX_CLIENTEDGE;
        break;
      case WindowKind::kButton:
        cls = "BUTTON";
        style |= WS_TABSTOP | BS_PUSHBUTTON;
        break;
      default:
        continue;
    }
    HWND control = CreateWindowExA(exStyle, cls, s->text.c_str(), style, s->x, s->y, s->width,
                                   s->height, d->window, reinterpret_cast<HMENU>(INT_PTR{id}),
                                   GetModuleHandleA(nullptr), nullptr);
    if (control == nullptr) {
      *error = std::string("cannot create the dialog's ") + cls +
               " control: " + platform::Win32Message(GetLastError());
      return false;
    }
    SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    if (s->kind == WindowKind::kField) {
      // Only typing is limited: a longer stored text is shown whole.
      if (s->size > 0) {
        SendMessageA(control, EM_SETLIMITTEXT, static_cast<WPARAM>(s->size), 0);
      } else if (s->size == 0) {
        LONG_PTR original =
            SetWindowLongPtrA(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(NoTypingProc));
        SetWindowLongPtrA(control, GWLP_USERDATA, original);
      }
    }
    d->controls.emplace_back(child, control);
    ++id;
  }
  return true;
}

}  // namespace

bool DialogUsable(std::string* why) {
  std::string scratch;
  if (why == nullptr) why = &scratch;
  // A service's window station has no desktop anyone sees: a dialog there
  // would wait for input that never comes.
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags = {};
  if (station != nullptr &&
      GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
      (flags.dwFlags & WSF_VISIBLE) == 0) {
    *why =
        "this process has no visible desktop (it runs as a service?): run zodivev configure in "
        "the user's session";
    return false;
  }
  return true;
}

namespace windows {

bool RunDrawnDialog(CWindow* dialog, std::string* error) {
  if (shown != nullptr) {
    *error = "a dialog is shown already";
    return false;
  }
  if (!RegisterDialogClass(error)) return false;

  const CWindowState* s = dialog->State();
  DWORD style = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
  // The module gives the inside's size; the frame and title come on top.
  RECT frame = {0, 0, s->width, s->height};
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  CShownDialog d;
  d.dialog = dialog;
  shown = &d;
  d.window = CreateWindowExA(exStyle, kClassName, s->text.c_str(), style, s->x, s->y,
                             frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
  if (d.window == nullptr) {
    *error = "cannot create the dialog's window: " + platform::Win32Message(GetLastError());
    shown = nullptr;
    return false;
  }
  HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  SendMessageA(d.window, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  if (!CreateControls(&d, font, error)) {
    DestroyWindow(d.window);
    shown = nullptr;
    return false;
  }
  ShowWindow(d.window, SW_SHOW);
  SetForegroundWindow(d.window);
  PushState(&d);  // the focus the module gave (its first field)

  bool ok = true;
  while (d.window != nullptr) {
    MSG msg;
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got <= 0) {
      *error = got == 0
                   ? "the dialog's window was closed by the system while it was shown"
                   : "cannot read the dialog's messages: " + platform::Win32Message(GetLastError());
      ok = false;
      break;
    }
    // Tab, Shift+Tab, Enter and Esc the way dialogs take them.
    if (IsDialogMessageA(d.window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  if (d.window != nullptr) DestroyWindow(d.window);
  shown = nullptr;
  return ok;
}

}  // namespace windows
}  // namespace zodivev
