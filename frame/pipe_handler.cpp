// DllLoop: every pipe request is answered with an error line.
#include "frame/entry_points.h"
#include "frame/host/zodivev.h"

extern "C" int DllLoop(CPipeService*) { return 0; }
