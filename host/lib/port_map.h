// SPDX-License-Identifier: Apache-2.0
// Inside the host library: the port map, from the port names of the settings
// (COM2, or any name given to --port-map) to the devices they open. The map
// and its lookup are written once (port_map.cpp); each platform says only
// what a name maps to (posix/port_map_posix.cpp, win32/port_map_win32.cpp).
#pragma once

#include <string>

namespace zodivev {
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
