// SPDX-License-Identifier: Apache-2.0
// What `orvaldix-relay run` says: one line on stderr (the journal, under
// the unit) for each thing, from every thread.
#pragma once

namespace relay {

// syslog's levels, as the host files its own lines: an error (something
// does not work until it is mended), a warning (a receiver away, a refusal,
// a row parked: something waits or may be lost), the rest.
enum class Level { kError = 3, kWarning = 4, kInfo = 6 };

// Said on stderr (the journal, under the unit) in one line; a warning with
// "warning: " before it. When stderr is the journal, "<N>" before the line
// gives it its priority (journalctl -p warning).
void Say(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace relay
