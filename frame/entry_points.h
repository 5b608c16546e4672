// The plug-in's exported entry points, as the host looks them up.
#pragma once

#include "platform/platform.h"

#if defined(_WIN32)
#define ORVALDIX_EXPORT __declspec(dllexport)
#else
#define ORVALDIX_EXPORT __attribute__((visibility("default")))
#endif

class CHostService;
class CPipeService;
class CWindow;

extern "C" {
// Called by the system: reason 1 at load, 0 at unload. Always 1.
ORVALDIX_EXPORT int PLATFORM_ENTRY_CALL DllMain(void* module, unsigned long reason, void* reserved);
// Called once by the host: loads the settings and starts the workers.
ORVALDIX_EXPORT void DllInit(CHostService* host, void* block2760, void* block120);
// Serves one pipe client; 0 when none connected, else Disconnect()'s result.
ORVALDIX_EXPORT int DllLoop(CPipeService* service);
// Shows the configuration dialog.
ORVALDIX_EXPORT void DllConfig(CWindow* window);
}

// Names of the entry points for the host's dlsym().
using DllInitFn = void (*)(CHostService*, void*, void*);
using DllLoopFn = int (*)(CPipeService*);
using DllConfigFn = void (*)(CWindow*);
