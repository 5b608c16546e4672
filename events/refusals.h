// SPDX-License-Identifier: Apache-2.0
// The events that could not be stored: when their line is said (once a
// minute while the trouble lasts), and the line that says it is over.
#pragma once

#include <cstdint>

#include "events/event_store.h"

class CHostService;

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

// The status line for an event whose files could not (all) be written, at
// most once a minute: "not acknowledged: cannot write ./LOG/6584A3F0.ALR and
// ./LOG/6584A3F0.MSG: No space left on device (key 8000); the panel will
// send it again".
void ShowNotStored(CHostService* host, const platform::CFolder& log, const CEventFile& alr,
                   const CEventFile& msg, int key);

// After events that were not acknowledged, the first one stored says so.
void ShowStoredAgain(CHostService* host);
}  // namespace events
