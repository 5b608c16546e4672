// SPDX-License-Identifier: Apache-2.0
// What a port name maps to on POSIX: a device path, COMn as /dev/ttyS<n-1>.
#include <unistd.h>

#include <string>

#include "host/lib/port_map.h"

namespace zodivev {
namespace portmap {

std::string MappedDevice(const std::string& device) {
  // A relative device is taken from where the host was started, not from
  // the working directory it changes into later. Symlinks stay as given, so
  // that each open follows them afresh.
  std::string path = device;
  if (!path.empty() && path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  return path;
}

std::string ComDevice(const std::string&, int number) {
  return "/dev/ttyS" + std::to_string(number - 1);
}

std::string UnmappedError(const std::string& shown) {
  if (shown.empty())
    return "the port name is empty; set Port to a name such as COM2 and map it to its device, "
           "e.g. --port-map COM2=/dev/ttyUSB0";
  // A device path written into Port: the settings keep 9 characters of
  // it, so the map would be made for a cut path. Say what Port takes.
  if (shown[0] == '/')
    return "the name " + shown +
           " is (the start of) a device path, not a port name: Port takes a name such as COM2, "
           "and --port-map gives it its device when starting the host, e.g. --port-map "
           "COM2=/dev/serial/by-id/... (zodivev ports lists the devices)";
  return "the name " + shown +
         " is not mapped to a device; map it when starting the host, e.g. --port-map " + shown +
         "=/dev/ttyUSB0 (COM1, COM2, ... without a mapping mean /dev/ttyS0, /dev/ttyS1, ...)";
}

}  // namespace portmap
}  // namespace zodivev
