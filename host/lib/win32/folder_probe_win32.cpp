// SPDX-License-Identifier: Apache-2.0
// Whether files can be made in a folder, tried for real: the attributes tell
// nothing about the folder's access rights (a read-only folder takes new
// files, a folder of another user may not).
#include <windows.h>

#include <string>

#include "host/lib/folder_probe.h"
#include "platform/win32/win32_error.h"

namespace zodivev {

bool CanCreateIn(const std::string& dir, std::string* why, int* error) {
  std::string name = dir + "\\.zodivev-check-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(GetTickCount());
  HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (why != nullptr) *why = platform::Win32Message(code);
    if (error != nullptr) *error = platform::ErrnoFromWin32(code);
    return false;
  }
  CloseHandle(h);
  DeleteFileA(name.c_str());
  return true;
}

}  // namespace zodivev
