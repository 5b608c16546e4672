// Acceptance, suppression and field extraction of event telegrams.
#pragma once

#include "events/panel_event.h"

// Decides whether the 1,024-byte frame buffer holds an event telegram to be
// processed and fills `event` (Key 0) when it does. Reads Settings. Never
// reads outside the buffer, whatever the settings.
bool DecodeTelegram(const unsigned char* frame, CPanelEvent* event);
