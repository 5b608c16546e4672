// SPDX-License-Identifier: Apache-2.0
// Win32 error codes as errno values and as text.
#include "platform/win32/win32_error.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>

namespace platform {

// Codes that differ only in detail share one errno value, so the mapping cannot be turned back
// into the Win32 code.
int ErrnoFromWin32(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY:
      return EBUSY;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    // Code 0 lands here too and gives EIO, so call this only after a failure.
    default:
      return EIO;
  }
}

std::string Win32Message(unsigned long code) {
  char text[512];
  // IGNORE_INSERTS leaves placeholders such as %1 in the text; without it the system would look
  // for arguments, and none are passed. A text too long for the buffer fails like an unknown code,
  // with n == 0.
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  if (n == 0) {
    std::snprintf(text, sizeof text, "system error %lu", code);
    return text;
  }
  // "Access is denied.\r\n" has n = 19 and is cut to 16, "Access is denied", so that callers can
  // continue the sentence. The n > 0 test stops a text made only of such characters.
  while (n > 0 &&
         (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
    --n;
  return std::string(text, n);
}

}  // namespace platform
