// SPDX-License-Identifier: Apache-2.0
// The window classes: state, focus and keys, the same for every backend. The
// curses backend (posix/window_curses.cpp) draws this state; the headless one only
// keeps it, for tests.
#include "frame/host/window.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "host/lib/window_driver.h"
#include "host/lib/window_inspection.h"
#include "host/lib/window_state.h"

using zodivev::WindowKind;

namespace zodivev::windows {
namespace {

// Never freed: windows are static objects of modules, destroyed at exit in
// an order this library does not control.
struct CRegistry {
  std::vector<CWindow*> all;      // in the order of construction
  std::vector<CWindow*> created;  // in the order of creation
  CWindow* focus = nullptr;
  WindowBackend backend = WindowBackend::kDrawn;
};

CRegistry& Registry() {
  static CRegistry* registry = new CRegistry;
  return *registry;
}

void Erase(std::vector<CWindow*>* list, const CWindow* window) {
  list->erase(std::remove(list->begin(), list->end(), window), list->end());
}

// A control byte would break the settings file's line or show as nothing;
// 8-bit bytes are characters of the file's charset.
bool IsTypable(int c) { return c >= 0x20 && c != 0x7F; }

bool SameTextIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return i == a.size() && b[i] == 0;
}

std::vector<CWindow*> FocusOrder(const CWindow* dialog) {
  std::vector<CWindow*> order;
  for (CWindow* child : dialog->State()->children)
    if (Focusable(child)) order.push_back(child);
  return order;
}

// Gives the focus to `window`; a field's cursor goes to the end of its text.
void FocusOn(CWindow* window) {
  if (window != nullptr && window->State()->kind == WindowKind::kField)
    window->State()->cursor = window->State()->text.size();
  SetFocusTo(window);
}

void MoveFocus(const CWindow* dialog, int step) {
  std::vector<CWindow*> order = FocusOrder(dialog);
  if (order.empty()) return;
  auto at = std::find(order.begin(), order.end(), Focus());
  long n = static_cast<long>(order.size());
  long i;
  if (at == order.end()) {
    i = step > 0 ? 0 : n - 1;
  } else {
    i = ((at - order.begin()) + step % n + n) % n;
  }
  FocusOn(order[static_cast<size_t>(i)]);
}

// The focused window when it belongs to `dialog`, else nullptr.
CWindow* FocusIn(const CWindow* dialog) {
  CWindow* f = Focus();
  return f != nullptr && f->Parent() == dialog && Focusable(f) ? f : nullptr;
}

void Create(CWindowState* s, const char* text, int x, int y, int width, int height) {
  s->text = text != nullptr ? text : "";
  s->x = x;
  s->y = y;
  s->width = width;
  s->height = height;
  s->cursor = s->text.size();
  s->scroll = 0;
  if (!s->created) {
    s->created = true;
    Registry().created.push_back(s->self);
    if (s->parent != nullptr) s->parent->State()->children.push_back(s->self);
  }
  // A dialog appears when it is made visible; its controls show with it.
  s->visible = s->kind != WindowKind::kDialog;
}

}  // namespace

CWindow* Focus() { return Registry().focus; }
void SetFocusTo(CWindow* window) { Registry().focus = window; }

bool Focusable(const CWindow* window) {
  const CWindowState* s = window->State();
  return s->created && s->visible &&
         (s->kind == WindowKind::kField || s->kind == WindowKind::kButton);
}

}  // namespace zodivev::windows

using namespace zodivev::windows;

// ---- CWindow -------------------------------------------------------------------

CWindow::CWindow(CWindow* parent) : state_(new CWindowState) {
  state_->self = this;
  state_->parent = parent;
  Registry().all.push_back(this);
}

CWindow::~CWindow() {
  CRegistry& r = Registry();
  Erase(&r.all, this);
  Erase(&r.created, this);
  if (r.focus == this) r.focus = nullptr;
  if (state_->parent != nullptr) Erase(&state_->parent->state_->children, this);
  for (CWindow* child : state_->children) child->state_->parent = nullptr;
  delete state_;
}

void CWindow::AppendSeparator() {}
void CWindow::AppendItem(const char*) {}
void CWindow::LoadResource(unsigned int) {}
int CWindow::SearchItem(const char*) { return -1; }
unsigned int CWindow::GetNrOfItems() { return 0; }
void CWindow::SelectItem(int) {}
int CWindow::GetSelectedItem() { return -1; }
void CWindow::GetItemText(int, char* buffer, unsigned int size) {
  if (buffer != nullptr && size != 0) buffer[0] = 0;
}
void CWindow::DeleteItem(int) {}
void CWindow::InsertItem(int, const char*) {}
void CWindow::OnActivate() {}
void CWindow::OnDeactivate() {}
void CWindow::OnChange() {}
void CWindow::OnCommand() {}
void CWindow::OnRightButton() {}
void CWindow::OnLeftDoubleClick() {}
void CWindow::OnRightDoubleClick() {}
void CWindow::OnCreate() {}
void CWindow::OnFocusSet() {}
void CWindow::OnFocusLost() {}

// Esc in a dialog means what its cancelling button means: the host presses
// the button called "Exit" (or "Cancel"), so that the module's own command
// runs (store nothing, give the focus back to its owner).
void CWindow::OnEscape() {
  if (state_->kind != WindowKind::kDialog) return;
  for (CWindow* child : state_->children) {
    const CWindowState* c = child->state_;
    if (c->kind == WindowKind::kButton && c->created &&
        (SameTextIgnoringCase(c->text, "Exit") || SameTextIgnoringCase(c->text, "Cancel"))) {
      child->OnCommand();
      return;
    }
  }
}

void CWindow::OnClose() {}
void CWindow::OnHelp() {}
void CWindow::OnContextMenu() {}
void CWindow::OnSelect() {}
void CWindow::OnChar(int) {}

void CWindow::SetText(const char* text) {
  // Kept whole, also when longer than a field's size: only typing is
  // limited, so that a stored value is never cut by showing it.
  state_->text = text != nullptr ? text : "";
  state_->cursor = state_->text.size();
  state_->scroll = 0;
}

char* CWindow::GetText(char* buffer, unsigned int size) const {
  if (buffer == nullptr || size == 0) return buffer;
  size_t n = std::min<size_t>(state_->text.size(), size - 1);
  state_->text.copy(buffer, n);
  buffer[n] = 0;
  return buffer;
}

void CWindow::SetVisible() { state_->visible = true; }
void CWindow::SetInvisible() { state_->visible = false; }

void CWindow::SetFocus() {
  // A dialog passes the focus on to its first control (the port field of
  // the module's dialog), every time it is given the focus.
  if (state_->kind == WindowKind::kDialog) {
    std::vector<CWindow*> order = FocusOrder(this);
    if (!order.empty()) {
      FocusOn(order.front());
      return;
    }
  }
  FocusOn(this);
}

CWindow* CWindow::Parent() const { return state_->parent; }

// ---- The controls --------------------------------------------------------------

CDialogWin::CDialogWin(CWindow* parent) : CWindow(parent) { state_->kind = WindowKind::kDialog; }

int CDialogWin::Create(const char* title, int x, int y, int width, int height) {
  zodivev::windows::Create(state_, title, x, y, width, height);
  return 1;
}

CText::CText(CWindow* parent) : CWindow(parent) { state_->kind = WindowKind::kLabel; }

CBlackText::CBlackText(CWindow* parent) : CText(parent) {}

CBlackText* CBlackText::Create(const char* text, int x, int y, int width, int height) {
  zodivev::windows::Create(state_, text, x, y, width, height);
  return this;
}

CEntryField::CEntryField(CWindow* parent) : CWindow(parent) { state_->kind = WindowKind::kField; }

CSizedEF::CSizedEF(CWindow* parent) : CEntryField(parent) {}

int CSizedEF::Create(const char* text, int x, int y, int width, int height, int size) {
  zodivev::windows::Create(state_, text, x, y, width, height);
  state_->size = std::max(size, 0);
  return 1;
}

CPushButton::CPushButton(CWindow* parent) : CWindow(parent) { state_->kind = WindowKind::kButton; }

int CPushButton::Create(const char* text, int x, int y, int width, int height) {
  zodivev::windows::Create(state_, text, x, y, width, height);
  return 1;
}

// ---- Keys, backend and introspection -------------------------------------------

namespace zodivev {

void SetWindowBackend(WindowBackend backend) { Registry().backend = backend; }
WindowBackend CurrentWindowBackend() { return Registry().backend; }

namespace {

// The keys that act on the dialog whatever has the focus: moving the focus
// and Esc. false for every other key.
bool DialogWideKey(CWindow* dialog, DialogKey key) {
  switch (key) {
    case DialogKey::kTab:
    case DialogKey::kDown:
      MoveFocus(dialog, 1);
      return true;
    case DialogKey::kBackTab:
    case DialogKey::kUp:
      MoveFocus(dialog, -1);
      return true;
    case DialogKey::kEscape:
      dialog->OnEscape();
      // Esc always leaves: a dialog without a cancelling button is hidden.
      if (dialog->State()->visible) {
        dialog->SetInvisible();
        if (FocusIn(dialog) != nullptr) SetFocusTo(dialog->Parent());
      }
      return true;
    default:
      return false;
  }
}

void ButtonKey(CWindow* dialog, CWindow* button, DialogKey key) {
  if (key == DialogKey::kEnter) button->OnCommand();
  if (key == DialogKey::kLeft) MoveFocus(dialog, -1);
  if (key == DialogKey::kRight) MoveFocus(dialog, 1);
}

// The editing keys of a field: the cursor moves within its text.
void FieldKey(CWindow* dialog, CWindowState* s, DialogKey key) {
  std::string& t = s->text;
  s->cursor = std::min(s->cursor, t.size());
  switch (key) {
    case DialogKey::kLeft:
      if (s->cursor > 0) --s->cursor;
      break;
    case DialogKey::kRight:
      if (s->cursor < t.size()) ++s->cursor;
      break;
    case DialogKey::kHome:
      s->cursor = 0;
      break;
    case DialogKey::kEnd:
      s->cursor = t.size();
      break;
    case DialogKey::kBackspace:
      if (s->cursor > 0) t.erase(--s->cursor, 1);
      break;
    case DialogKey::kDelete:
      if (s->cursor < t.size()) t.erase(s->cursor, 1);
      break;
    case DialogKey::kClear:
      t.clear();
      s->cursor = 0;
      break;
    case DialogKey::kEnter:
      // Enter in a field goes on to the next window, so that it never
      // stores by accident: "Ok" is one more Enter away.
      MoveFocus(dialog, 1);
      break;
    default:
      break;
  }
}

}  // namespace

void PressKey(CWindow* dialog, DialogKey key) {
  if (dialog == nullptr || DialogWideKey(dialog, key)) return;
  CWindow* focused = FocusIn(dialog);
  if (focused == nullptr) return;
  CWindowState* s = focused->State();
  if (s->kind == WindowKind::kButton)
    ButtonKey(dialog, focused, key);
  else
    FieldKey(dialog, s, key);
}

void TypeText(CWindow* dialog, const std::string& text) {
  for (char c : text) {
    CWindow* focused = FocusIn(dialog);
    if (focused == nullptr) return;
    CWindowState* s = focused->State();
    if (s->kind == WindowKind::kButton) {
      if (c == ' ') focused->OnCommand();
      continue;
    }
    if (!IsTypable(static_cast<unsigned char>(c))) continue;
    if (s->size >= 0 && s->text.size() >= static_cast<size_t>(s->size)) continue;
    s->cursor = std::min(s->cursor, s->text.size());
    s->text.insert(s->cursor, 1, c);
    ++s->cursor;
  }
}

bool RunDialogLoop(CWindow* dialog, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (dialog == nullptr) {
    *error = "no dialog to show";
    return false;
  }
  if (!dialog->State()->visible) return true;
  if (CurrentWindowBackend() == WindowBackend::kHeadless) {
    *error = "the headless window backend has no event loop (drive it with PressKey)";
    return false;
  }
  if (!DialogUsable(error)) return false;
  return windows::RunDrawnDialog(dialog, error);
}

CWindow* VisibleDialog() {
  for (CWindow* w : Registry().created)
    if (w->State()->kind == WindowKind::kDialog && w->State()->visible) return w;
  return nullptr;
}

bool DescribeWindow(const CWindow* window, CWindowInfo* info) {
  if (window == nullptr || info == nullptr) return false;
  const CWindowState* s = window->State();
  info->kind = s->kind;
  info->text = s->text;
  info->x = s->x;
  info->y = s->y;
  info->width = s->width;
  info->height = s->height;
  info->size = s->size;
  info->created = s->created;
  info->visible = s->visible;
  info->parent = s->parent;
  info->cursor = s->cursor;
  return true;
}

std::vector<CWindow*> ChildWindows(const CWindow* parent) {
  if (parent == nullptr) return {};
  return parent->State()->children;
}

CWindow* FindWindowByText(const std::string& text) {
  for (CWindow* w : Registry().created)
    if (w->State()->text == text) return w;
  return nullptr;
}

CWindow* FocusedWindow() { return Focus(); }

}  // namespace zodivev
