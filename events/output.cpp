// The outputs of one event.
#include "events/output.h"

#include "events/alarm_key.h"
#include "events/decode.h"

int HandleTelegram(const char*, CHostService*) { return 1; }
void OutputEvent(const CPanelEvent&, CHostService*) {}
