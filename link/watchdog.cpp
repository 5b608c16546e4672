// The watchdog.
#include "link/link.h"

void WatchdogThread(void*) {}
