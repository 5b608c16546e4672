// SPDX-License-Identifier: Apache-2.0
// Inside the host library: the limits of a module's pipe, the same for the
// socket (posix/pipe_posix.cpp) and the Windows named pipe (win32/pipe_win32.cpp).
#pragma once

#include <cstddef>

namespace zodivev {
namespace pipe {

// The request buffer of the plug-in holds 1,024 bytes with the terminator.
constexpr size_t kRequestMax = 1023;
// A client that stops sending for this long has said all it will say.
constexpr int kSilenceMs = 5000;
// A client that takes no reply for this long is given up.
constexpr int kWriteWaitMs = 5000;

}  // namespace pipe
}  // namespace zodivev
