// SPDX-License-Identifier: Apache-2.0
// No journal on Windows: status lines go to stdout as text.
#include <string>
#include <vector>

#include "host/lib/journal.h"

namespace zodivev {
namespace journal {

bool TakesEntries() { return false; }

bool Send(const std::vector<std::string>&) { return false; }

}  // namespace journal
}  // namespace zodivev
