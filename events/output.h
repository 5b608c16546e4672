// SPDX-License-Identifier: Apache-2.0
// The processing of one frame: decoding, key, display and the event's outputs.
#pragma once

#include <cstddef>
#include <cstdint>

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

namespace events {
// The hex name of an event's files for the Unix time `second`: the eight
// upper-case hexadecimal digits of its low 32 bits ("6584A3F0"), the same on
// every target (past January 2038 "80000000" and up; from February 2106 on
// the names start again at "00000000"). `hex` takes 9 bytes.
void EventHexName(int64_t second, char* hex, size_t size);
}  // namespace events
