// SPDX-License-Identifier: Apache-2.0
// Keeps Wine's desktop for a whole test run: opens the desktop with one
// window that is never shown (so it takes neither focus nor foreground from
// the windows under test) and waits until it is ended. Started before the
// tests with its output going nowhere, it is the program that brings the
// desktop process up, and no test's output pipe is inherited by it.
#include <windows.h>

namespace {

LRESULT CALLBACK KeeperProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

int main() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = KeeperProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "OrvaldixDesktopKeeper";
  if (RegisterClassA(&wc) == 0) return 1;
  // Not WS_VISIBLE: on the desktop, but never shown.
  HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, wc.lpszClassName, "desktop keeper",
                                WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
  if (window == nullptr) return 2;
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  return 0;
}
