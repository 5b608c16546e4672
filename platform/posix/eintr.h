// SPDX-License-Identifier: Apache-2.0
// The one place where POSIX code retries a system call that a signal
// interrupted; for the platform's backends and the host library alike.
#pragma once

#include <cerrno>

namespace platform {

// Calls `call` until it does not fail with EINTR, and returns its result:
// for the calls that report failure as -1 with errno. Not for close(): the
// descriptor is gone even when it says EINTR. A call with a time-out that
// must shrink on a retry computes what is left inside `call`.
template <typename Call>
auto RetryOnEintr(Call call) {
  decltype(call()) result;
  do result = call();
  while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace platform
