// SPDX-License-Identifier: Apache-2.0
// The port map, from the port names of the settings (COM2, or any name
// given to --port-map) to the devices they open. The map and its lookup are
// written once (port_map.cpp); each platform says only what a name maps to
// (posix/port_map_posix.cpp, win32/port_map_win32.cpp).
#pragma once

#include <string>

#include "frame/host/host_api.h"

namespace zodivev {

// ---- For the program and the port class -------------------------------------

// Maps a port name (any case) to a device path: zodivev --port-map NAME=DEV.
ZODIVEV_API void MapPort(const std::string& name, const std::string& device);
// The device for a port name: the map, else COMn as the platform's device
// for it (/dev/ttyS<n-1> on POSIX, \\.\COMn on Windows). false (and what to
// do in `error`) for any other unmapped name.
ZODIVEV_API bool ResolvePort(const std::string& name, std::string* device, std::string* error);

// ---- Inside the host library -------------------------------------------------

namespace portmap {

// "COM7" (any case) gives 7; 0 for anything else.
int ComNumber(const std::string& name);
// Whether --port-map gave `name` (any case, blanks around it ignored).
bool IsMapped(const std::string& name);

// ---- Given by the platform ---------------------------------------------------

// The device of a --port-map entry as the map keeps it.
std::string MappedDevice(const std::string& device);
// The device of COMn without a mapping: `name` is the port name in upper
// case, `number` its n.
std::string ComDevice(const std::string& name, int number);
// Why a name that maps to nothing cannot be opened, and what to do about it;
// `shown` is the name without blanks around it (empty when there is none).
std::string UnmappedError(const std::string& shown);

}  // namespace portmap
}  // namespace zodivev
