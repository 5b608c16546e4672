// The port worker and the receive loop.
#include "link/link.h"

void PortThread(void*) {}
void ReceiveThread(void*) {}
