// SPDX-License-Identifier: Apache-2.0
// The host library's clock for its time-outs and reopen intervals.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zodivev {

// Milliseconds of the platform's monotonic clock (platform::MonotonicMs):
// never goes back and is not moved by clock changes, so a deadline taken
// from it holds.
inline int64_t NowMs() { return platform::MonotonicMs(); }

}  // namespace zodivev
