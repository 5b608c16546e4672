// Acceptance, suppression and field extraction of event telegrams.
#include "events/decode.h"

bool DecodeTelegram(const unsigned char*, CPanelEvent*) { return false; }
