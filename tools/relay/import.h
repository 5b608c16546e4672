// SPDX-License-Identifier: Apache-2.0
// `orvaldix-relay import --since TIME`: the events of LOG from before the
// outbox (a site that used another batch file, an outbox lost), added late
// on request, never by the reconciling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/relay/settings.h"

namespace relay {

// TIME as ISO 8601 (2027-01-05, 2027-01-05T08:00, 2027-01-05T08:00:00, local
// time unless Z or +01:00 follows) or back from `now` (-30d, -12h, -90m,
// -3600s). False when it is neither.
bool ParseSince(const std::string& text, int64_t now, int64_t* out);

struct CImport {
  std::vector<std::string> added;  // the files' paths, in the order added
  int64_t stored = 0;              // files in the span that had a row already
  int64_t upTo = 0;                // the outbox's mark: newer files are the relay's
};

// Adds every LOG/<hex>.ALR of file time `since` or later, up to the outbox's
// mark, that has no row: as module `module`, late, in the order of their
// times (then names). "" or what went wrong (the events added before it stay).
std::string ImportFromLog(const CSettings& s, const std::string& module, int64_t since,
                          CImport* out, std::vector<std::string>* warnings);

}  // namespace relay
