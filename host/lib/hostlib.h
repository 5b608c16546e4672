// The host library's own settings and services, used by the zodivev program
// (not by the plug-in): status output, port map, window backend.
#pragma once

#include <string>

#include "frame/host/host_api.h"

namespace zodivev {

// ---- Status lines ----------------------------------------------------------

enum class StatusFormat { kText, kJson };
ZODIVEV_API void SetStatusFormat(StatusFormat format);

// Prints one status line to stdout, whole and at once, from any thread:
// "YYYY-MM-DD HH:MM:SS SOURCE: text" (control bytes escaped as \xNN), or one
// JSON object per line. The host's own messages use the source "zodivev".
ZODIVEV_API void PrintStatus(const char* source, const char* text);

// `text` with control bytes (and DEL) written as \xNN.
ZODIVEV_API std::string EscapeControlBytes(const char* text);

// ---- Serial ports ----------------------------------------------------------

// Maps a port name (any case) to a device path: zodivev --port-map NAME=DEV.
ZODIVEV_API void MapPort(const std::string& name, const std::string& device);
// The device for a port name: the map, else COMn as /dev/ttyS<n-1>. false
// (and what to do in `error`) for any other unmapped name.
ZODIVEV_API bool ResolvePort(const std::string& name, std::string* device, std::string* error);

// ---- Windows ---------------------------------------------------------------

enum class WindowBackend { kHeadless, kCurses };
ZODIVEV_API void SetWindowBackend(WindowBackend backend);
// Runs the event loop until `dialog` is hidden (curses backend). false when
// there is no terminal.
ZODIVEV_API bool RunDialogLoop(class CWindow* dialog, std::string* error);

}  // namespace zodivev
