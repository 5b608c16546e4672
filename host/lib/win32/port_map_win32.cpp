// SPDX-License-Identifier: Apache-2.0
// What a port name maps to on Windows: the system's port, \\.\COMn.
#include <string>

#include "host/lib/port_map.h"
#include "host/lib/serial_mode.h"

namespace zodivev {
namespace portmap {
namespace {

// The device path of a system port name: \\.\COM12 (the prefix is needed
// from COM10 on, and harmless below).
std::string DevicePath(const std::string& name) {
  if (name.compare(0, 4, "\\\\.\\") == 0) return name;
  return "\\\\.\\" + name;
}

}  // namespace

std::string MappedDevice(const std::string& device) { return DevicePath(TrimBlanks(device)); }

std::string ComDevice(const std::string& name, int) { return DevicePath(name); }

std::string UnmappedError(const std::string& shown) {
  if (shown.empty()) return "the port name is empty; set Port to a name such as COM2";
  return "the name " + shown +
         " is not a port; set Port to COM1, COM2, ... or map the name when starting the host, "
         "e.g. --port-map " +
         shown + "=COM3";
}

}  // namespace portmap
}  // namespace zodivev
