// SPDX-License-Identifier: Apache-2.0
// The host's window classes, as far as the plug-in's dialog uses them.
// Implemented by the host's class library on ncurses, with a headless
// backend for tests (host/lib).
#pragma once

#include "frame/host/host_api.h"

struct CWindowState;

class ZODIVEV_API CWindow {
 public:
  // A null parent makes a top-level window.
  explicit CWindow(CWindow* parent);
  // Not virtual, as in the host's class.
  ~CWindow();

  // The 26 virtual operations, in the order of their slots.
  virtual void AppendSeparator();
  virtual void AppendItem(const char* text);
  virtual void LoadResource(unsigned int id);
  virtual int SearchItem(const char* text);
  virtual unsigned int GetNrOfItems();
  virtual void SelectItem(int index);
  virtual int GetSelectedItem();
  virtual void GetItemText(int index, char* buffer, unsigned int size);
  virtual void DeleteItem(int index);
  virtual void InsertItem(int index, const char* text);
  virtual void OnActivate();
  virtual void OnDeactivate();
  virtual void OnChange();
  virtual void OnCommand();
  virtual void OnRightButton();
  virtual void OnLeftDoubleClick();
  virtual void OnRightDoubleClick();
  virtual void OnCreate();
  virtual void OnFocusSet();
  virtual void OnFocusLost();
  virtual void OnEscape();
  virtual void OnClose();
  virtual void OnHelp();
  virtual void OnContextMenu();
  virtual void OnSelect();
  virtual void OnChar(int character);

  void SetText(const char* text);
  // Copies at most size bytes of the text, terminator included; returns buffer.
  char* GetText(char* buffer, unsigned int size) const;
  void SetVisible();
  void SetInvisible();
  void SetFocus();
  CWindow* Parent() const;

  CWindowState* State() const { return state_; }

  CWindow(const CWindow&) = delete;
  CWindow& operator=(const CWindow&) = delete;

 protected:
  CWindowState* state_;
};

class ZODIVEV_API CDialogWin : public CWindow {
 public:
  explicit CDialogWin(CWindow* parent);
  int Create(const char* title, int x, int y, int width, int height);
};

class ZODIVEV_API CText : public CWindow {
 public:
  explicit CText(CWindow* parent);
};

// A static label.
class ZODIVEV_API CBlackText : public CText {
 public:
  explicit CBlackText(CWindow* parent);
  CBlackText* Create(const char* text, int x, int y, int width, int height);
};

class ZODIVEV_API CEntryField : public CWindow {
 public:
  explicit CEntryField(CWindow* parent);
};

// An entry field that takes at most `size` typed characters. A longer text
// set into it is shown and kept whole.
class ZODIVEV_API CSizedEF : public CEntryField {
 public:
  explicit CSizedEF(CWindow* parent);
  int Create(const char* text, int x, int y, int width, int height, int size);
};

// A button: the host calls OnCommand when it is pressed.
class ZODIVEV_API CPushButton : public CWindow {
 public:
  explicit CPushButton(CWindow* parent);
  int Create(const char* text, int x, int y, int width, int height);
};
