// SPDX-License-Identifier: Apache-2.0
// The processing of one frame: decoding, key, display and the event's outputs.
#pragma once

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
