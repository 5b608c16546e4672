// SPDX-License-Identifier: Apache-2.0
// Win32 error codes in the two forms the shared code takes them: the errno
// value that callers compare (EACCES, ENOENT, ...) and a sentence for people.
#pragma once

#include <string>

namespace platform {

// The errno value closest to a GetLastError() code (EIO when none fits).
int ErrnoFromWin32(unsigned long code);
// The system's own text for the code, without its line end.
std::string Win32Message(unsigned long code);

}  // namespace platform
