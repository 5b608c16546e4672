// The alarm key and the display line.
#include "events/alarm_key.h"

void ComputeAlarmKey(CPanelEvent*) {}
void FormatDisplayLine(CPanelEvent*) {}
int32_t EventTypeOffset(uint8_t) { return 0; }
int32_t MelderLineOffset(int32_t) { return 0; }
