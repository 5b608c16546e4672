// SPDX-License-Identifier: Apache-2.0
// The window classes on the headless backend: focus order, editing keys,
// Enter and Esc, the class's binary layout; and the real module's dialog
// (the built module loaded into the test) driven through the same keys.
// Both builds run these: the window classes' state and keys are one source.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/host/window.h"
#include "host/lib/window_driver.h"
#include "host/lib/window_inspection.h"
#include "tests/support/support.h"

namespace {

using testsupport::CScratchDir;
using zodivev::CWindowInfo;
using zodivev::DialogKey;
using zodivev::WindowKind;

// A window that cannot be described fails the test but does not stop it: the caller goes on with
// the info's initial values, so a second failure may follow from the first.
CWindowInfo Info(const CWindow* w) {
  CWindowInfo info;
  EXPECT_TRUE(zodivev::DescribeWindow(w, &info));
  return info;
}

// Takes null as well, so that a failure message can name the focused window even when nothing has
// the focus.
std::string TextOf(const CWindow* w) { return w == nullptr ? "<none>" : Info(w).text; }

// A button that counts its presses.
class CCountingButton : public CPushButton {
 public:
  using CPushButton::CPushButton;
  // Does not call the base class and leaves the dialog alone. Whatever happens to the dialog after
  // a press is therefore the host's doing.
  void OnCommand() override { ++presses; }
  int presses = 0;
};

// ---- The class as the plug-in sees it -------------------------------------------

// The Itanium C++ ABI marks a pointer to a virtual member with 1 + its
// vtable offset; its ARM variant keeps the offset as it is and marks the
// adjustment instead (a code address there may be odd: Thumb).
#if defined(__arm__) || defined(__aarch64__)
constexpr bool kVirtualFlagInAdjustment = true;
#else
constexpr bool kVirtualFlagInAdjustment = false;
#endif

// A module built against the host's header calls the operations through
// their slots: their order is part of the binary interface.
TEST(WindowClassTest, VirtualOperationsKeepTheirSlots) {
  // A virtual destructor would take vtable entries of its own and could shift the operations
  // declared after it, which a module already built would then call through the wrong slots.
  static_assert(!std::has_virtual_destructor_v<CWindow>, "the host's destructor is not virtual");
  // The two words of a member function pointer in this ABI. The size check in the lambda below
  // stops the build where a pointer has another size.
  struct CMemberPointer {
    uintptr_t ptr;
    ptrdiff_t adjust;
  };
  // Turns a member pointer into its index in the vtable, or -1 for a function that is not virtual.
  // With 8-byte pointers the third operation has offset 16: it is stored as 17 here and gives (17
  // - 1) / 8 = 2, while the ARM variant stores 16 and gives 16 / 8 = 2.
  auto slot = [](auto member) {
    CMemberPointer raw;
    static_assert(sizeof member == sizeof raw);
    // The language has no cast from a member pointer to integers, so its bytes are copied out.
    std::memcpy(&raw, &member, sizeof raw);
    if (kVirtualFlagInAdjustment) {
      if ((raw.adjust & 1) == 0) return -1L;  // not a virtual member at all
      return static_cast<long>(raw.ptr / sizeof(void*));
    }
    if ((raw.ptr & 1) == 0) return -1L;
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
  };
  // The position in this list is the slot that is expected. A new operation belongs at the end:
  // put in between, it would move those after it and break modules that are already built.
  const long slots[] = {
      slot(&CWindow::AppendSeparator),
      slot(&CWindow::AppendItem),
      slot(&CWindow::LoadResource),
      slot(&CWindow::SearchItem),
      slot(&CWindow::GetNrOfItems),
      slot(&CWindow::SelectItem),
      slot(&CWindow::GetSelectedItem),
      slot(&CWindow::GetItemText),
      slot(&CWindow::DeleteItem),
      slot(&CWindow::InsertItem),
      slot(&CWindow::OnActivate),
      slot(&CWindow::OnDeactivate),
      slot(&CWindow::OnChange),
      slot(&CWindow::OnCommand),
      slot(&CWindow::OnRightButton),
      slot(&CWindow::OnLeftDoubleClick),
      slot(&CWindow::OnRightDoubleClick),
      slot(&CWindow::OnCreate),
      slot(&CWindow::OnFocusSet),
      slot(&CWindow::OnFocusLost),
      slot(&CWindow::OnEscape),
      slot(&CWindow::OnClose),
      slot(&CWindow::OnHelp),
      slot(&CWindow::OnContextMenu),
      slot(&CWindow::OnSelect),
      slot(&CWindow::OnChar),
  };
  // The bound is written out, so it has to grow with the list, or the added entries go unchecked.
  // An operation that is no longer virtual shows up here as -1.
  for (long i = 0; i < 26; ++i) EXPECT_EQ(slots[i], i) << "operation " << i;
}

TEST(WindowClassTest, GetTextCopiesAtMostSizeBytesWithTheTerminator) {
  CWindow w(nullptr);
  w.SetText("COMMUNICATION");
  char area[16];
  // The filler makes a write past the given size visible. With size 5 the first four letters and
  // the terminator take bytes 0 to 4, and bytes 5 to 15 must still be 'Z'.
  std::memset(area, 'Z', sizeof area);
  EXPECT_EQ(w.GetText(area, 5), area);
  EXPECT_STREQ(area, "COMM");
  for (size_t i = 5; i < sizeof area; ++i) EXPECT_EQ(area[i], 'Z') << "written past size";
  std::memset(area, 'Z', sizeof area);
  w.GetText(area, 0);
  EXPECT_EQ(area[0], 'Z') << "size 0 writes nothing";
  // A null text counts as an empty one, and reading it back gives just the terminator.
  w.SetText(nullptr);
  EXPECT_STREQ(w.GetText(area, sizeof area), "");
}

TEST(WindowClassTest, DestroyingAParentFirstLeavesNoDanglingChild) {
  // Locals are destroyed in reverse order, which would take the label first. The optional lets the
  // parent go while the child still exists.
  std::optional<CDialogWin> dialog(std::in_place, nullptr);
  dialog->Create("t", 0, 0, 100, 100);
  CBlackText label(&*dialog);
  label.Create("x", 0, 0, 10, 10);
  EXPECT_EQ(zodivev::ChildWindows(&*dialog).size(), 1u);
  // The dialog has to clear its children's parent pointers as it goes; otherwise the label's own
  // destructor would later work with a parent that is gone.
  dialog.reset();
  EXPECT_EQ(label.Parent(), nullptr);
}

// ---- A dialog of the test's own ------------------------------------------------

// The module's dialog in miniature: label, field, label, field, two buttons.
struct CTestDialog {
  // The Create calls run in the order that the focus is to follow. The last argument of a field's
  // Create is the number of characters that typing can fill it to, 4 for the port and 20 for the
  // mode. Focusing the dialog at the end puts the focus in the first field.
  CTestDialog() {
    dialog.Create("Test dialog", 12, 12, 318, 342);
    label1.Create("Port:", 10, 18, 140, 18);
    port.Create("", 160, 15, 140, 24, 4);
    label2.Create("Mode:", 10, 48, 140, 18);
    mode.Create("", 160, 45, 140, 24, 20);
    ok.Create("Ok", 10, 280, 90, 28);
    exit.Create("Exit", 210, 280, 90, 28);
    dialog.SetVisible();
    dialog.SetFocus();
  }
  void Key(DialogKey k) { zodivev::PressKey(&dialog, k); }
  void Type(const std::string& text) { zodivev::TypeText(&dialog, text); }

  // The dialog is declared first because the others take its address: it is constructed before
  // them and destroyed after them.
  CDialogWin dialog{nullptr};
  CBlackText label1{&dialog};
  CSizedEF port{&dialog};
  CBlackText label2{&dialog};
  CSizedEF mode{&dialog};
  CCountingButton ok{&dialog};
  CCountingButton exit{&dialog};
};

class WindowTest : public ::testing::Test {
 protected:
  // Runs before the test's body, so the backend is chosen before the body creates its first
  // window.
  void SetUp() override { zodivev::SetWindowBackend(zodivev::WindowBackend::kHeadless); }
};

TEST_F(WindowTest, FocusStartsInTheFirstFieldAndCyclesInCreationOrder) {
  CTestDialog d;
  EXPECT_EQ(zodivev::FocusedWindow(), &d.port);
  // Five steps over four windows, so that the way round is included: from the port field to mode,
  // Ok, Exit, back to port and on to mode. The labels never take the focus.
  const std::vector<CWindow*> order = {&d.mode, &d.ok, &d.exit, &d.port, &d.mode};
  for (DialogKey forward : {DialogKey::kTab, DialogKey::kDown}) {
    // The round before ended on the mode field. Focusing the dialog goes back to its first field,
    // not to the one that had the focus last.
    d.dialog.SetFocus();
    for (CWindow* next : order) {
      d.Key(forward);
      EXPECT_EQ(zodivev::FocusedWindow(), next) << TextOf(zodivev::FocusedWindow());
    }
  }
  const std::vector<CWindow*> back = {&d.exit, &d.ok, &d.mode, &d.port, &d.exit};
  for (DialogKey backward : {DialogKey::kBackTab, DialogKey::kUp}) {
    d.dialog.SetFocus();
    for (CWindow* next : back) {
      d.Key(backward);
      EXPECT_EQ(zodivev::FocusedWindow(), next) << TextOf(zodivev::FocusedWindow());
    }
  }
  // Left and Right on a button move between the buttons.
  d.ok.SetFocus();
  d.Key(DialogKey::kRight);
  EXPECT_EQ(zodivev::FocusedWindow(), &d.exit);
  d.Key(DialogKey::kLeft);
  EXPECT_EQ(zodivev::FocusedWindow(), &d.ok);
  // Moving over the buttons in either direction must not press them.
  EXPECT_EQ(d.ok.presses + d.exit.presses, 0);
}

struct CEditStep {
  DialogKey key;
  const char* typed;  // typed instead of the key when not null
};

// `size` limits typing but not SetText. `cursor` is the expected offset in bytes from the start of
// the text, so it equals the length when the cursor is at the end.
struct CEditCase {
  const char* legend;
  const char* initial;  // set with SetText
  int size;
  std::vector<CEditStep> steps;
  const char* text;
  size_t cursor;
};

CEditStep K(DialogKey k) { return {k, nullptr}; }
// The key is a filler: a step with a text is typed, and its key is not looked at.
CEditStep T(const char* s) { return {DialogKey::kTab, s}; }

TEST_F(WindowTest, EditingKeysInAField) {
  using D = DialogKey;
  // Take the insert case: "CM2" starts with the cursor at 3, Left twice brings it to 1, and the O
  // goes in there, which gives "COM2" with the cursor at 2. Three characters in a field of size 4
  // leave room for that one and no more.
  const CEditCase cases[] = {
      {"typing stops at the field's size", "", 4, {T("COM12")}, "COM1", 4},
      {"typing appends at the cursor, which starts at the end", "CO", 4, {T("M2")}, "COM2", 4},
      {"a longer text set in is kept whole", "COMMUNICATION", 4, {}, "COMMUNICATION", 13},
      {"a longer text takes no typing", "COMMUNICATION", 4, {T("X")}, "COMMUNICATION", 13},
      {"but it can be shortened", "COMMUNICATION", 4, {K(D::kBackspace)}, "COMMUNICATIO", 12},
      {"Left twice, then insert", "CM2", 4, {K(D::kLeft), K(D::kLeft), T("O")}, "COM2", 2},
      {"Home, then Delete", "XCOM2", 20, {K(D::kHome), K(D::kDelete)}, "COM2", 0},
      {"Home, then End, then Backspace",
       "COM23",
       20,
       {K(D::kHome), K(D::kEnd), K(D::kBackspace)},
       "COM2",
       4},
      {"Backspace at the start erases nothing",
       "COM2",
       20,
       {K(D::kHome), K(D::kBackspace)},
       "COM2",
       0},
      {"Delete at the end erases nothing", "COM2", 20, {K(D::kDelete)}, "COM2", 4},
      {"Left at the start and Right at the end stay",
       "AB",
       20,
       {K(D::kHome), K(D::kLeft), K(D::kEnd), K(D::kRight)},
       "AB",
       2},
      {"Clear empties the field", "96,E,8,1", 20, {K(D::kClear), T("96,N,8,1")}, "96,N,8,1", 8},
      {"control bytes and DEL are not typed, 8-bit bytes are",
       "",
       20,
       {T("9\x01"
          "6\x7F,\xE4N")},
       "96,\xE4N",
       5},
      {"an 8-bit byte is one character of the size", "", 4, {T("K\xD6LNX")}, "K\xD6LN", 4},
      {"blanks are text in a field", "", 20, {T("A B")}, "A B", 3},
  };
  for (const CEditCase& c : cases) {
    SCOPED_TRACE(c.legend);
    CDialogWin dialog(nullptr);
    dialog.Create("t", 0, 0, 300, 300);
    CSizedEF field(&dialog);
    field.Create("", 0, 0, 140, 24, c.size);
    dialog.SetVisible();
    // Set after Create and before the focus, so the text comes in as a stored value would and not
    // through typing. That is how it can be longer than the field.
    field.SetText(c.initial);
    dialog.SetFocus();
    for (const CEditStep& s : c.steps) {
      if (s.typed != nullptr) {
        zodivev::TypeText(&dialog, s.typed);
      } else {
        zodivev::PressKey(&dialog, s.key);
      }
    }
    // Far longer than the texts above, so a difference comes from the field and not from GetText
    // cutting the copy.
    char buffer[1024];
    EXPECT_STREQ(field.GetText(buffer, sizeof buffer), c.text);
    EXPECT_EQ(Info(&field).cursor, c.cursor);
  }
}

TEST_F(WindowTest, EnterPressesAButtonAndMovesOnFromAField) {
  CTestDialog d;
  // The typed text goes to the window with the focus, here the port field, and four characters
  // fill it without moving the focus on.
  d.Type("COM3");
  d.Key(DialogKey::kEnter);
  EXPECT_EQ(zodivev::FocusedWindow(), &d.mode) << "Enter in a field goes on to the next window";
  d.Key(DialogKey::kEnter);
  EXPECT_EQ(zodivev::FocusedWindow(), &d.ok);
  EXPECT_EQ(d.ok.presses, 0) << "nothing was pressed on the way";
  d.Key(DialogKey::kEnter);
  EXPECT_EQ(d.ok.presses, 1);
  // The same blank would be text in a field; what it does depends on the window that has the
  // focus.
  d.Type(" ");
  EXPECT_EQ(d.ok.presses, 2) << "Space presses a button too";
  EXPECT_EQ(d.exit.presses, 0);
}

TEST_F(WindowTest, EscPressesTheExitButton) {
  CTestDialog d;
  d.Type("COM3");
  // The focus is still in the port field, so Esc finds the Exit button without the focus having
  // been there.
  d.Key(DialogKey::kEscape);
  EXPECT_EQ(d.exit.presses, 1);
  EXPECT_EQ(d.ok.presses, 0);
  // This Exit button counts only, so the host hides the dialog itself.
  EXPECT_FALSE(Info(&d.dialog).visible);
}

TEST_F(WindowTest, EscHidesADialogWithoutACancellingButton) {
  // The owner is declared before the dialog and so outlives it. It is where the focus has to go
  // once the dialog is hidden.
  CWindow owner(nullptr);
  CDialogWin dialog(&owner);
  dialog.Create("t", 0, 0, 300, 300);
  CSizedEF field(&dialog);
  field.Create("", 0, 0, 140, 24, 4);
  dialog.SetVisible();
  dialog.SetFocus();
  zodivev::PressKey(&dialog, DialogKey::kEscape);
  EXPECT_FALSE(Info(&dialog).visible);
  EXPECT_EQ(zodivev::FocusedWindow(), &owner);
}

TEST_F(WindowTest, EscCallsTheDialogsOwnOnEscape) {
  struct CStubbornDialog : CDialogWin {
    using CDialogWin::CDialogWin;
    // Neither hides the dialog nor calls the base class, so the hiding checked at the end has to
    // come from the host.
    void OnEscape() override { ++escapes; }
    int escapes = 0;
  };
  CStubbornDialog dialog(nullptr);
  dialog.Create("t", 0, 0, 300, 300);
  CCountingButton exit(&dialog);
  exit.Create("Exit", 0, 0, 90, 28);
  dialog.SetVisible();
  zodivev::PressKey(&dialog, DialogKey::kEscape);
  EXPECT_EQ(dialog.escapes, 1);
  EXPECT_EQ(exit.presses, 0) << "the dialog's own OnEscape replaces the default";
  EXPECT_FALSE(Info(&dialog).visible) << "Esc leaves the dialog in any case";
}

TEST_F(WindowTest, HeadlessBackendHasNoEventLoop) {
  CTestDialog d;
  std::string error;
  // The dialog is visible here, so a loop would be needed to wait for its end. The headless
  // backend has none and says so in the error instead of blocking.
  EXPECT_FALSE(zodivev::RunDialogLoop(&d.dialog, &error));
  EXPECT_NE(error.find("headless"), std::string::npos) << error;
  d.dialog.SetInvisible();
  EXPECT_TRUE(zodivev::RunDialogLoop(&d.dialog, &error)) << "a hidden dialog is done at once";
}

// ---- The module's dialog -------------------------------------------------------

using DllConfigFn = void (*)(CWindow*);

// The real module, loaded once per process: its windows live as long as it.
DllConfigFn ModuleDllConfig() {
  // The static is set by the first call, and its result is kept even when it is null: after a
  // failed load each later test stops in SetUp instead of trying again. The handle is not closed,
  // because the module's windows are used by the tests that follow.
  static DllConfigFn config = [] {
#ifdef _WIN32
    HMODULE handle = LoadLibraryA(testsupport::ModulePath().c_str());
    EXPECT_NE(handle, nullptr) << "LoadLibrary failed: error " << GetLastError();
    return handle != nullptr ? reinterpret_cast<DllConfigFn>(
                                   reinterpret_cast<void*>(GetProcAddress(handle, "DllConfig")))
                             : nullptr;
#else
    // RTLD_NOW resolves the module's functions at once, so a missing one fails here with a message
    // and not in the middle of a test. RTLD_LOCAL keeps its symbols from serving libraries loaded
    // later.
    void* handle = dlopen(testsupport::ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle != nullptr ? reinterpret_cast<DllConfigFn>(dlsym(handle, "DllConfig")) : nullptr;
#endif
  }();
  return config;
}

// The settings file lives in the working directory: each test gets its own.
class ModuleDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zodivev::SetWindowBackend(zodivev::WindowBackend::kHeadless);
    // The old directory is read before it is left, since TearDown needs it for the way back.
    ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    config = ModuleDllConfig();
    ASSERT_NE(config, nullptr);
  }
  void TearDown() override {
    // Leave the dialog closed for the next test.
    if (CWindow* d = Dialog(); d != nullptr) d->SetInvisible();
    // The scratch folder is a member and goes after TearDown; by then it must no longer be the
    // working directory, which Windows would refuse to remove.
    ASSERT_EQ(chdir(oldCwd), 0);
  }

  // Looked up by title on each call and not kept, so the result is null until the module has made
  // its windows, and the same dialog afterwards.
  static CWindow* Dialog() { return zodivev::FindWindowByText("ORVALDIX configuration"); }
  static std::vector<CWindow*> Controls() { return zodivev::ChildWindows(Dialog()); }
  // The index follows the order of creation: 0 and 2 are labels, 1 and 3 the fields, 4 and 5 the
  // buttons. An index past the end gives null.
  static CWindow* Control(size_t i) {
    std::vector<CWindow*> c = Controls();
    return i < c.size() ? c[i] : nullptr;
  }
  static CWindow* PortField() { return Control(1); }
  static CWindow* ModeField() { return Control(3); }
  static void Key(DialogKey k) { zodivev::PressKey(Dialog(), k); }
  static void Type(const std::string& text) { zodivev::TypeText(Dialog(), text); }
  // Replaces the focused field's text by typing.
  static void Retype(const std::string& text) {
    // Without this the new text would be added to the old one: "COM3" already fills the port
    // field's size of 4, so typing "COM4" would change nothing.
    Key(DialogKey::kClear);
    Type(text);
  }

  CScratchDir dir;
  char oldCwd[PATH_MAX];
  DllConfigFn config = nullptr;
  // Goes with the test, while the module's dialog stays for the next one. TearDown hides the
  // dialog while this owner still exists.
  CWindow owner{nullptr};
};

TEST_F(ModuleDialogTest, SevenWindowsWithTheirTextsPositionsAndSizes) {
  config(&owner);
  CWindow* dialog = Dialog();
  ASSERT_NE(dialog, nullptr) << "no window called \"ORVALDIX configuration\"";
  CWindowInfo d = Info(dialog);
  EXPECT_EQ(d.kind, WindowKind::kDialog);
  EXPECT_TRUE(d.created);
  // The owner passed to the module is not the dialog's parent; it matters for where the focus
  // returns.
  EXPECT_EQ(d.parent, nullptr);
  EXPECT_EQ((std::vector<int>{d.x, d.y, d.width, d.height}), (std::vector<int>{12, 12, 318, 342}));

  struct CExpected {
    WindowKind kind;
    const char* text;  // nullptr: a field, whose text comes from the file
    int x, y, width, height, size;
  };
  const CExpected expected[] = {
      {WindowKind::kLabel, "Port:", 10, 18, 140, 18, -1},
      {WindowKind::kField, nullptr, 160, 15, 140, 24, 4},
      {WindowKind::kLabel, "Mode:", 10, 48, 140, 18, -1},
      {WindowKind::kField, nullptr, 160, 45, 140, 24, 20},
      {WindowKind::kButton, "Ok", 10, 280, 90, 28, -1},
      {WindowKind::kButton, "Exit", 210, 280, 90, 28, -1},
  };
  std::vector<CWindow*> controls = Controls();
  // Stops the test on a different count, because the loop below uses the same index for both
  // lists.
  ASSERT_EQ(controls.size(), std::size(expected));
  for (size_t i = 0; i < controls.size(); ++i) {
    SCOPED_TRACE("control " + std::to_string(i));
    CWindowInfo c = Info(controls[i]);
    const CExpected& e = expected[i];
    EXPECT_EQ(c.kind, e.kind);
    if (e.text != nullptr) {
      EXPECT_EQ(c.text, e.text);
    }
    // Position and size are compared in one go, so a failure prints the whole set. Labels and
    // buttons have no field size and report -1.
    EXPECT_EQ((std::vector<int>{c.x, c.y, c.width, c.height, c.size}),
              (std::vector<int>{e.x, e.y, e.width, e.height, e.size}));
    EXPECT_EQ(c.parent, dialog);
    EXPECT_TRUE(c.created);
  }
}

TEST_F(ModuleDialogTest, ShowsTheFileValuesWithTheFocusInThePortField) {
  dir.Write("ORVALDIX.INI", "[Config]\nPort=COM7\nMode=192,N,8,1\n");
  config(&owner);
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_TRUE(Info(Dialog()).visible);
  EXPECT_EQ(Info(PortField()).text, "COM7");
  EXPECT_EQ(Info(ModeField()).text, "192,N,8,1");
  EXPECT_EQ(zodivev::FocusedWindow(), PortField());
}

TEST_F(ModuleDialogTest, FileWithoutPortAndModeShowsTheDefaultsAndOkStoresThem) {
  // The section is there but neither value is, so what the fields show must come from the module's
  // defaults.
  const std::string before = "[Config]\nDefaultAlarmKey=5\n";
  dir.Write("ORVALDIX.INI", before);
  config(&owner);
  EXPECT_EQ(Info(PortField()).text, "COM2");
  EXPECT_EQ(Info(ModeField()).text, "96,E,8,1");
  Key(DialogKey::kTab);
  Key(DialogKey::kTab);
  // Enter presses whatever has the focus, so the test stops here if two Tabs did not lead to Ok.
  ASSERT_EQ(TextOf(zodivev::FocusedWindow()), "Ok");
  Key(DialogKey::kEnter);
  EXPECT_FALSE(Info(Dialog()).visible);
  std::string after = dir.Read("ORVALDIX.INI");
  // Looks for the lines and not for an exact file, which leaves open where the added ones go. The
  // key that the dialog does not show has to survive as well.
  EXPECT_NE(after.find("Port=COM2"), std::string::npos) << after;
  EXPECT_NE(after.find("Mode=96,E,8,1"), std::string::npos) << after;
  EXPECT_NE(after.find("DefaultAlarmKey=5"), std::string::npos) << after;
}

TEST_F(ModuleDialogTest, OkStoresTheTypedValuesAndExitStoresNothing) {
  // The comment line and the foreign key between Port and Mode are there on purpose: comparing the
  // whole file shows that saving changes the two values in place and keeps the other lines and
  // their order.
  const std::string file = "; site A\n[Config]\nPort=COM3\nDefaultAlarmKey=7\nMode=96,N,8,1\n";
  dir.Write("ORVALDIX.INI", file);
  config(&owner);
  Retype("COM4");
  Key(DialogKey::kTab);
  Retype("48,E,7,2");
  Key(DialogKey::kEscape);
  EXPECT_FALSE(Info(Dialog()).visible);
  EXPECT_EQ(dir.Read("ORVALDIX.INI"), file) << "Esc stored something";

  // Opening the dialog again brings back the file's values with the focus in the port field, so
  // each round starts from the same state and differs in the way it is left.
  config(&owner);
  Retype("COM4");
  Key(DialogKey::kTab);
  Retype("48,E,7,2");
  Key(DialogKey::kTab);
  Key(DialogKey::kTab);
  ASSERT_EQ(TextOf(zodivev::FocusedWindow()), "Exit");
  Key(DialogKey::kEnter);
  EXPECT_EQ(dir.Read("ORVALDIX.INI"), file) << "Exit stored something";

  config(&owner);
  Retype("COM4");
  Key(DialogKey::kTab);
  Retype("48,E,7,2");
  Key(DialogKey::kTab);
  Key(DialogKey::kEnter);
  EXPECT_EQ(dir.Read("ORVALDIX.INI"),
            "; site A\n[Config]\nPort=COM4\nDefaultAlarmKey=7\nMode=48,E,7,2\n");
}

TEST_F(ModuleDialogTest, ALongerStoredValueIsShownAndStoredWhole) {
  dir.Write("ORVALDIX.INI", "[Config]\nPort=PANEL_B\nMode=96,E,8,1\n");
  config(&owner);
  EXPECT_EQ(Info(PortField()).text, "PANEL_B") << "longer than the port field's size 4";
  // Two Tabs pass both fields without editing them, so Ok stores exactly what was shown.
  Key(DialogKey::kTab);
  Key(DialogKey::kTab);
  Key(DialogKey::kEnter);
  // The line break belongs to the search: a value with something added to it would otherwise still
  // be found.
  EXPECT_NE(dir.Read("ORVALDIX.INI").find("Port=PANEL_B\n"), std::string::npos)
      << dir.Read("ORVALDIX.INI");
}

TEST_F(ModuleDialogTest, SecondCallReusesTheWindowsAndShowsTheFileAgain) {
  dir.Write("ORVALDIX.INI", "[Config]\nPort=COM5\nMode=96,E,8,1\n");
  config(&owner);
  CWindow* dialog = Dialog();
  // The pointers are kept to compare identity later: windows with the same texts at other
  // addresses would mean a second set.
  std::vector<CWindow*> controls = Controls();
  Retype("COM9");
  Key(DialogKey::kTab);
  Retype("12,N,8,1");
  // Makes sure that the edit arrived. Without it the check for COM5 below would also pass if
  // typing had done nothing.
  ASSERT_EQ(Info(PortField()).text, "COM9");

  config(&owner);  // unsaved edits are replaced by the file's values
  EXPECT_EQ(Dialog(), dialog);
  EXPECT_EQ(Controls(), controls) << "windows were created again";
  EXPECT_EQ(Info(PortField()).text, "COM5");
  EXPECT_EQ(Info(ModeField()).text, "96,E,8,1");
  EXPECT_TRUE(Info(dialog).visible);
  EXPECT_EQ(zodivev::FocusedWindow(), PortField());
}

TEST_F(ModuleDialogTest, FocusGoesBackToTheLatestOwner) {
  dir.Write("ORVALDIX.INI", "[Config]\nPort=COM5\n");
  // Both owners end with this body, before TearDown runs, so the last key pressed here closes the
  // dialog while they still exist.
  CWindow first(nullptr), second(nullptr);
  config(&first);
  Key(DialogKey::kEscape);
  EXPECT_EQ(zodivev::FocusedWindow(), &first);

  config(&second);
  Key(DialogKey::kTab);
  Key(DialogKey::kTab);
  Key(DialogKey::kEnter);  // "Ok"
  EXPECT_EQ(zodivev::FocusedWindow(), &second);

  // Two calls with no closing between them: the second has to replace the owner although the
  // dialog is already open.
  config(&first);
  config(&second);
  // From the first field, one step back wraps round to the last window.
  Key(DialogKey::kBackTab);  // "Exit"
  Key(DialogKey::kEnter);
  EXPECT_EQ(zodivev::FocusedWindow(), &second) << "not the first owner";
}

// A directory in the file's place: no program, root included, can open it.
TEST_F(ModuleDialogTest, UnopenableFileShowsNothingAndStoresNothing) {
  dir.MakeDir("ORVALDIX.INI");
  config(&owner);
  ASSERT_NE(Dialog(), nullptr) << "the windows are created all the same";
  EXPECT_TRUE(Info(Dialog()).created);
  EXPECT_EQ(Controls().size(), 6u);
  EXPECT_FALSE(Info(Dialog()).visible);
  // The name is still the one entry, so the module did not store its defaults under another name
  // either.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"ORVALDIX.INI"});
}

TEST_F(ModuleDialogTest, OkWithAnUnopenableFileClosesLikeExit) {
  dir.Write("ORVALDIX.INI", "[Config]\nPort=COM5\n");
  config(&owner);
  ASSERT_TRUE(Info(Dialog()).visible);
  Retype("COM6");
  // The file goes while the dialog is open.
  ASSERT_EQ(unlink(dir.File("ORVALDIX.INI").c_str()), 0);
  // Can be made only once the file of that name is gone. From here on the module cannot open its
  // settings, although it read them when the dialog came up.
  dir.MakeDir("ORVALDIX.INI");
  Key(DialogKey::kTab);
  Key(DialogKey::kTab);
  Key(DialogKey::kEnter);  // "Ok"
  EXPECT_FALSE(Info(Dialog()).visible);
  EXPECT_EQ(zodivev::FocusedWindow(), &owner);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"ORVALDIX.INI"});
  // The listing above gives names alone and would look the same for a file, so stat has to show
  // that the directory was not replaced by one.
  struct stat st {};
  ASSERT_EQ(stat(dir.File("ORVALDIX.INI").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The windows are made by the first call, whether or not the file opens:
// shown in a fresh process, where the module has not been loaded yet.
TEST_F(ModuleDialogTest, FirstCallCreatesTheWindowsEvenWhenTheFileDoesNotOpen) {
  // The fresh process is this program started anew, which the kernel cannot
  // do for an emulated build without a binfmt_misc registration.
  if (!testsupport::Emulator().empty())
    GTEST_SKIP() << "needs a fresh start of this program, which runs emulated";
  // In this style the program is started again and runs this test from the beginning up to the
  // statement below. The copy therefore has a scratch folder of its own, with the directory made
  // in it by the next line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dir.MakeDir("ORVALDIX.INI");
  // The fresh copy is started from here, in case the program was named by a
  // relative path.
  ASSERT_EQ(chdir(oldCwd), 0);
  // The exit code tells what went wrong: 1 for a dialog that was there before the call, 2 for
  // windows not made, 4 for a dialog not found hidden, 8 and 16 for a failed change of directory.
  // With no dialog at all both 2 and 4 are set, which gives 6.
  EXPECT_EXIT(
      {
        // This runs in a fresh copy of the test program.
        if (chdir(dir.path().c_str()) != 0) std::_Exit(8);
        bool before = Dialog() == nullptr;
        config(&owner);
        CWindow* d = Dialog();
        bool made = d != nullptr && Info(d).created && Controls().size() == 6;
        bool hidden = d != nullptr && !Info(d).visible;
        // _Exit runs no destructor: the copy's own scratch folder goes by hand.
        if (chdir(oldCwd) != 0) std::_Exit(16);
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        std::_Exit((before ? 0 : 1) | (made ? 0 : 2) | (hidden ? 0 : 4));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
