// SPDX-License-Identifier: Apache-2.0
// The names of the event files: eight hexadecimal digits of a second that
// the process hands out once, from a cursor that never goes back.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace events {
// The seconds whose hex names a process hands out to its events: the next
// is the later of the clock's second and the last one handed out + 1, so a
// name once handed out is never handed out again (even when its files could
// not be made), and finding one costs the same however many names LOG holds.
// Names run ahead of the clock only as far as events outnumber seconds: a
// name is an event's identity, not its time. Not thread-safe.
class CNameCursor {
 public:
  // The next second for a clock at `clockSecond`; it counts as handed out.
  int64_t Next(int64_t clockSecond) {
    last_ = clockSecond > last_ ? clockSecond : last_ + 1;
    return last_;
  }
  // The last second handed out; INT64_MIN before the first.
  int64_t Last() const { return last_; }

 private:
  int64_t last_ = INT64_MIN;
};

// The process's cursor (under a lock): the next second for an event, the
// clock read at each call.
int64_t NextEventSecond();

// The last second handed out to an event of this process (INT64_MIN before
// the first).
int64_t LastEventSecond();

// The hex name of an event's files for the Unix time `second`: the eight
// upper-case hexadecimal digits of its low 32 bits ("6584A3F0"), the same on
// every target (past January 2038 "80000000" and up; from February 2106 on
// the names start again at "00000000"). `hex` takes 9 bytes.
void EventHexName(int64_t second, char* hex, size_t size);
}  // namespace events
