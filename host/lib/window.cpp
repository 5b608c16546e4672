// The window classes. (Filled in by the dialog work.)
#include <string>

#include "frame/host/window.h"
#include "host/lib/hostlib.h"

struct CWindowState {
  CWindow* parent = nullptr;
  std::string text;
};

CWindow::CWindow(CWindow* parent) : state_(new CWindowState) { state_->parent = parent; }
CWindow::~CWindow() { delete state_; }
void CWindow::AppendSeparator() {}
void CWindow::AppendItem(const char*) {}
void CWindow::LoadResource(unsigned int) {}
int CWindow::SearchItem(const char*) { return -1; }
unsigned int CWindow::GetNrOfItems() { return 0; }
void CWindow::SelectItem(int) {}
int CWindow::GetSelectedItem() { return -1; }
void CWindow::GetItemText(int, char* buffer, unsigned int size) {
  if (size) buffer[0] = 0;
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
void CWindow::OnEscape() {}
void CWindow::OnClose() {}
void CWindow::OnHelp() {}
void CWindow::OnContextMenu() {}
void CWindow::OnSelect() {}
void CWindow::OnChar(int) {}
void CWindow::SetText(const char* text) { state_->text = text ? text : ""; }
char* CWindow::GetText(char* buffer, unsigned int size) const {
  if (size) {
    std::string t = state_->text.substr(0, size - 1);
    t.copy(buffer, t.size());
    buffer[t.size()] = 0;
  }
  return buffer;
}
void CWindow::SetVisible() {}
void CWindow::SetInvisible() {}
void CWindow::SetFocus() {}
CWindow* CWindow::Parent() const { return state_->parent; }

CDialogWin::CDialogWin(CWindow* parent) : CWindow(parent) {}
int CDialogWin::Create(const char*, int, int, int, int) { return 1; }
CText::CText(CWindow* parent) : CWindow(parent) {}
CBlackText::CBlackText(CWindow* parent) : CText(parent) {}
CBlackText* CBlackText::Create(const char*, int, int, int, int) { return this; }
CEntryField::CEntryField(CWindow* parent) : CWindow(parent) {}
CSizedEF::CSizedEF(CWindow* parent) : CEntryField(parent) {}
int CSizedEF::Create(const char*, int, int, int, int, int) { return 1; }
CPushButton::CPushButton(CWindow* parent) : CWindow(parent) {}
int CPushButton::Create(const char*, int, int, int, int) { return 1; }

namespace zodivev {
void SetWindowBackend(WindowBackend) {}
bool RunDialogLoop(CWindow*, std::string* error) {
  *error = "not implemented";
  return false;
}
}  // namespace zodivev
