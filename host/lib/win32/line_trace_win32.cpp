// SPDX-License-Identifier: Apache-2.0
// The line trace on Win32: not there (zodivev run refuses --trace), so the
// bursts the port reports go nowhere.
#include <cstddef>
#include <string>

#include "host/lib/line_trace.h"

namespace zodivev {
namespace linetrace {

void Burst(const std::string&, Direction, const char*, size_t) {}

}  // namespace linetrace
}  // namespace zodivev
