// SPDX-License-Identifier: Apache-2.0
// systemd's journal, through libsystemd.
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/lib/journal.h"

namespace zodivev {
namespace journal {

bool TakesEntries() {
  // Tested on the first call only and then kept, so a journal socket that appears or goes away
  // later does not change the answer.
  static const bool there = access("/run/systemd/journal/socket", W_OK) == 0;
  return there;
}

bool Send(const std::vector<std::string>& fields) {
  std::vector<iovec> parts;
  parts.reserve(fields.size());
  // Each iovec borrows the bytes of its string in `fields`, uncopied; the const_cast only
  // satisfies iovec's type.
  for (const std::string& f : fields) parts.push_back(iovec{const_cast<char*>(f.data()), f.size()});
  // libsystemd also returns 0 when no journal socket exists, so true alone does not prove
  // delivery.
  return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

}  // namespace journal
}  // namespace zodivev
