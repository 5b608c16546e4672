// SPDX-License-Identifier: Apache-2.0
// One decoded event telegram.
#pragma once

#include <cstdint>
#include <ctime>

// Texts are 8-bit and NUL-terminated; each capacity includes the terminator.
struct CPanelEvent {
  std::tm Time;      // local time at which the frame passed acceptance
  uint8_t TypeByte;  // frame byte 10
  char Mgrp[12];     // group text ("%x" of byte 12 in layout 1)
  int32_t Key;       // alarm key; 0 until ComputeAlarmKey
  char Field1[128];
  char Field2[128];
  char Field3[128];    // layout 1 only
  char Number[128];    // layout 2: detector number "/" sub-number
  char Text[128];      // layout 2: free text
  char Combined[256];  // the event's message text
  char Display[512];   // the event's status line
};
