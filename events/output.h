// SPDX-License-Identifier: Apache-2.0
// The processing of one frame: decoding, key, display and the event's outputs.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "events/panel_event.h"

class CHostService;

// Decodes the frame buffer and, for an accepted event, computes key and
// display and runs OutputEvent. 1 when the frame may be acknowledged (it is
// no event, or its event is stored), 0 when its event could not be stored:
// an ACK tells the panel that it may forget the event, so the panel must
// get none and send the frame again.
int HandleTelegram(const char* frame, CHostService* host);

// Status line, .ALR file, .MSG file or message files, batch hand-off. True
// when the event's files are written whole and durably; else nothing is
// handed on (no batch file, no message files), one status line says so (at
// most one a minute while it goes on), and false comes back. A missing
// ./LOG/ is made first (and said).
bool OutputEvent(const CPanelEvent& event, CHostService* host);

// At start: one status line when the module's batch file could not be
// started (missing, not a file, not readable).
void SayHandOffProblems(CHostService* host);

namespace events {
// When the line for an event that is not acknowledged is said: a panel
// resends a frame that got no ACK, every few seconds for as long as the disk
// stays full, and each resend is refused again; one line a minute, with the
// count of those not said, tells as much as a line each. Not thread-safe.
class CRefusalNotice {
 public:
  static constexpr int64_t kQuietNs = 60 * 1000000000LL;
  // An event refused at `nowNs` (monotonic): true when its line is to be
  // said now, with *unsaid the refusals not said since the last line.
  bool Refused(int64_t nowNs, int* unsaid);
  // An event stored: the refusals since the last stored event (0 when none);
  // the count starts again, and the next refusal is said at once.
  int Stored();

 private:
  bool said_ = false;
  int64_t saidAtNs_ = 0;
  int unsaid_ = 0;
  int refused_ = 0;
};

// At a module's start (DllInit): no event refused so far, so the first
// refusal is said at once.
void ForgetRefusals();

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

// The process's cursor, as the event output uses it (under a lock): the
// last second handed out to an event of this process (INT64_MIN before the
// first).
int64_t LastEventSecond();

// The hex name of an event's files for the Unix time `second`: the eight
// upper-case hexadecimal digits of its low 32 bits ("6584A3F0"), the same on
// every target (past January 2038 "80000000" and up; from February 2106 on
// the names start again at "00000000"). `hex` takes 9 bytes.
void EventHexName(int64_t second, char* hex, size_t size);
}  // namespace events
