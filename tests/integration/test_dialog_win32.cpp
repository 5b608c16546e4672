// SPDX-License-Identifier: Apache-2.0
// The configuration dialog on Windows, as a user meets it: zodivev.exe
// configure shows ORVALDIX.dll's dialog as a real window with the system's
// controls; the test finds it from outside, reads its seven windows, and
// works it with keys and clicks sent to its message queue.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CScratchDir;

const char kTitle[] = "ORVALDIX configuration";

using testsupport::WaitUntil;

std::string TextOf(HWND window) {
  char text[256] = {};
  // WM_GETTEXT reaches another process's control; GetWindowText would not.
  SendMessageA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  return text;
}

struct CControl {
  HWND window;
  std::string cls;
  std::string text;
  RECT place;  // in the dialog's inside
};

BOOL CALLBACK AddControl(HWND child, LPARAM param) {
  auto* list = reinterpret_cast<std::vector<CControl>*>(param);
  char cls[64] = {};
  GetClassNameA(child, cls, sizeof cls);
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  list->push_back({child, cls, TextOf(child), r});
  return TRUE;
}

// The dialog's controls in the order of their creation.
std::vector<CControl> Controls(HWND dialog) {
  std::vector<CControl> found;
  EnumChildWindows(dialog, AddControl, reinterpret_cast<LPARAM>(&found));
  return found;
}

// The window that has the keyboard focus in the dialog's thread.
HWND FocusOf(HWND dialog) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// A key as the keyboard gives it: through the owner's message queue, where
// the dialog's loop sees it before the control does.
void PressKey(HWND window, WPARAM key) {
  PostMessageA(window, WM_KEYDOWN, key, 1);
  PostMessageA(window, WM_KEYUP, key, 0xC0000001);
}

void Type(HWND window, const std::string& text) {
  for (char c : text) PostMessageA(window, WM_CHAR, static_cast<unsigned char>(c), 1);
}

class DialogWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<CChild>(std::vector<std::string>{
        testsupport::HostPath(), "configure", "--workdir", dir_.path(), testsupport::ModulePath()});
    ASSERT_TRUE(WaitUntil([&] {
      dialog_ = FindWindowA(nullptr, kTitle);
      return dialog_ != nullptr && IsWindowVisible(dialog_) && Controls(dialog_).size() == 6;
    })) << "no dialog came up; the host said:\n"
        << host_->Output();
    controls_ = Controls(dialog_);
  }

  HWND Find(const std::string& cls, const std::string& text) const {
    for (const CControl& c : controls_)
      if (c.cls == cls && (text.empty() || c.text == text)) return c.window;
    return nullptr;
  }
  HWND PortField() const { return controls_[1].window; }
  HWND ModeField() const { return controls_[3].window; }

  // The host's exit code once the dialog is gone, -1 when it stays.
  int Ended() {
    int status = host_->Wait(60000);
    return status < 0 ? -1 : WEXITSTATUS(status);
  }

  CScratchDir dir_;
  std::unique_ptr<CChild> host_;
  HWND dialog_ = nullptr;
  std::vector<CControl> controls_;
};

TEST_F(DialogWin32Test, ShowsTheSevenWindowsWithTheStoredValues) {
  // The module's own layout, its fields filled from the settings file (the
  // defaults of a new one).
  struct CExpected {
    const char* cls;
    const char* text;
    RECT place;
  };
  const CExpected expected[] = {
      {"Static", "Port:", {10, 18, 150, 36}}, {"Edit", "COM2", {160, 15, 300, 39}},
      {"Static", "Mode:", {10, 48, 150, 66}}, {"Edit", "96,E,8,1", {160, 45, 300, 69}},
      {"Button", "Ok", {10, 280, 100, 308}},  {"Button", "Exit", {210, 280, 300, 308}},
  };
  ASSERT_EQ(controls_.size(), std::size(expected));
  for (size_t i = 0; i < controls_.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_STRCASEEQ(controls_[i].cls.c_str(), expected[i].cls);
    EXPECT_EQ(controls_[i].text, expected[i].text);
    EXPECT_EQ(controls_[i].place.left, expected[i].place.left);
    EXPECT_EQ(controls_[i].place.top, expected[i].place.top);
    EXPECT_EQ(controls_[i].place.right, expected[i].place.right);
    EXPECT_EQ(controls_[i].place.bottom, expected[i].place.bottom);
  }
  RECT inside;
  GetClientRect(dialog_, &inside);
  EXPECT_EQ(inside.right, 318);
  EXPECT_EQ(inside.bottom, 342);
  // The module gives the focus to its first field.
  EXPECT_TRUE(WaitUntil([&] { return FocusOf(dialog_) == PortField(); }));

  PostMessageA(dialog_, WM_CLOSE, 0, 0);
  EXPECT_EQ(Ended(), 0);
}

TEST_F(DialogWin32Test, OkStoresWhatWasTypedWithinTheFieldSizes) {
  // Tab from the port field to the mode field, Shift+Tab back; Enter in a
  // field moves on and stores nothing.
  ASSERT_TRUE(WaitUntil([&] { return FocusOf(dialog_) == PortField(); }));
  PressKey(PortField(), VK_TAB);
  EXPECT_TRUE(WaitUntil([&] { return FocusOf(dialog_) == ModeField(); }));
  PressKey(ModeField(), VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return FocusOf(dialog_) == Find("Button", "Ok"); }));
  EXPECT_FALSE(dir_.Read("ORVALDIX.INI").find("Port=") != std::string::npos);

  // The port field takes four typed characters; a mode of nine fits.
  SendMessageA(PortField(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
  Type(PortField(), "COM12");
  SendMessageA(ModeField(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
  Type(ModeField(), "192,N,8,1");
  ASSERT_TRUE(WaitUntil([&] { return TextOf(ModeField()) == "192,N,8,1"; }));
  EXPECT_EQ(TextOf(PortField()), "COM1");

  PostMessageA(Find("Button", "Ok"), BM_CLICK, 0, 0);
  ASSERT_EQ(Ended(), 0) << host_->Output();
  std::string ini = dir_.Read("ORVALDIX.INI");
  // A new settings file, in the platform's line ends.
  EXPECT_EQ(ini, "[Config]\r\nPort=COM1\r\nMode=192,N,8,1\r\n");
}

TEST_F(DialogWin32Test, EscExitAndTheCloseBoxLeaveWithoutStoring) {
  struct CWay {
    const char* legend;
    std::function<void()> leave;
  };
  // One way per dialog: the first is this test's, the others start their own.
  const CWay ways[] = {
      {"Esc in a field", [this] { PressKey(PortField(), VK_ESCAPE); }},
      {"Exit", [this] { PostMessageA(Find("Button", "Exit"), BM_CLICK, 0, 0); }},
      {"close box", [this] { PostMessageA(dialog_, WM_CLOSE, 0, 0); }},
  };
  for (const CWay& way : ways) {
    SCOPED_TRACE(way.legend);
    if (host_ == nullptr) SetUp();
    ASSERT_NE(dialog_, nullptr);
    SendMessageA(PortField(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("COM7"));
    way.leave();
    EXPECT_EQ(Ended(), 0) << host_->Output();
    EXPECT_EQ(dir_.Read("ORVALDIX.INI").find("COM7"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return FindWindowA(nullptr, kTitle) == nullptr; }));
    host_.reset();
    dialog_ = nullptr;
  }
}

}  // namespace
