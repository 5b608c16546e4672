// SPDX-License-Identifier: Apache-2.0
// The plug-in's interface as the host knows it: the entry points it looks up,
// their types, every name a module exports, and how a module's name follows
// from its file. Part of the one interface between host and module.
#pragma once

#include <cstring>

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

namespace module_interface {

// The entry points, by the names the host looks them up under.
inline constexpr const char* kEntryPoints[] = {"DllMain", "DllInit", "DllLoop", "DllConfig"};

// The members of the process runner (CProcess), exported with the entry
// points, by their linker names. With the entry points they are the whole
// export table of a module: cmake/orvaldix.map and cmake/orvaldix.def say
// the same to the linker.
inline constexpr const char* kProcessMembers[] = {
    "_ZN8CProcessC1EPc",        "_ZN8CProcessC2EPc",
    "_ZN8CProcessD1Ev",         "_ZN8CProcessD2Ev",
    "_ZN8CProcessaSERKS_",      "_ZN8CProcess3RunEii",
    "_ZN8CProcess9IsRunningEv", "_ZN8CProcess4KillEv",
    "_ZN8CProcess6DetachEv",    "_ZN8CProcess13ProcessHandleEv",
    "_ZN8CProcess8ExitCodeEv",
};

// A module's name: its file name without directory and extension
// ("ORVALDIX" for /usr/lib/zodivev/ORVALDIX.so). The module names its
// settings, batch and log files after it, the host its pipe and its status
// lines. Cut to fit `size` bytes with the terminator.
inline void BaseNameOf(const char* path, char* out, unsigned size) {
  if (size == 0) return;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
  const char* dot = std::strrchr(name, '.');
  size_t len = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
  if (len >= size) len = size - 1;
  std::memcpy(out, name, len);
  out[len] = '\0';
}

}  // namespace module_interface
