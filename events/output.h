// SPDX-License-Identifier: Apache-2.0
// The processing of one frame: decoding, key, display and the event's outputs.
#pragma once

#include "events/panel_event.h"

class CHostService;

// Decodes the frame buffer and, for an accepted event, computes key and
// display and runs OutputEvent. Always 1.
int HandleTelegram(const char* frame, CHostService* host);

// Status line, .ALR file, .MSG file or message files, batch hand-off.
void OutputEvent(const CPanelEvent& event, CHostService* host);

// At start: one status line when the module's batch file could not be
// started (missing, not a file, not readable).
void SayHandOffProblems(CHostService* host);
