// SPDX-License-Identifier: Apache-2.0
// `orvaldix-relay prune-log`: LOG's files of events every sink has
// delivered, and the day logs, once older than LOG_RETENTION_DAYS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/relay/settings.h"

namespace relay {

struct CPruned {
  std::vector<std::string> removed;  // the files' paths in the site, or would be with dryRun
  int64_t events = 0;                // events whose files went
  int64_t dayLogs = 0;
  int64_t keptUndelivered = 0;  // old enough, but a sink has yet to deliver them
  int64_t keptAboveMark = 0;    // old enough, but newer than what the outbox has seen
  // How the events were judged: "" with the outbox, else why by age alone
  // or not at all.
  std::string basis;
  bool eventsPruned = true;  // false: the outbox could not vouch for any event
};

// Removes (or, with `dryRun`, lists) in each LOG folder of the site: the
// .ALR and .MSG of every event whose file time is older than the retention,
// at or below the outbox's mark, and that no sink has yet to deliver (with
// no outbox: by age alone); the day logs older than the retention, never
// today's. "" or what went wrong (what was removed before it stays removed).
std::string PruneLog(const CSettings& s, int64_t now, bool dryRun, CPruned* out);

}  // namespace relay
