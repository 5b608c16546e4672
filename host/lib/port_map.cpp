// SPDX-License-Identifier: Apache-2.0
// The host's port map, the same on every platform: names to devices, a
// COMn name without a mapping to the platform's device for it.
#include "host/lib/port_map.h"

#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "host/lib/serial_mode.h"

namespace zodivev {
namespace {

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The names in upper case: a port name matches in any case, as on Windows.
std::mutex& PortMapLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, std::string>& PortMap() {
  static std::map<std::string, std::string> map;
  return map;
}

}  // namespace

namespace portmap {

int ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 9 || Upper(name.substr(0, 3)) != "COM") return 0;
  int n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

bool IsMapped(const std::string& name) {
  std::lock_guard<std::mutex> guard(PortMapLock());
  return PortMap().count(Upper(TrimBlanks(name))) != 0;
}

}  // namespace portmap

void MapPort(const std::string& name, const std::string& device) {
  std::string stored = portmap::MappedDevice(device);
  std::lock_guard<std::mutex> guard(PortMapLock());
  PortMap()[Upper(TrimBlanks(name))] = stored;
}

bool ResolvePort(const std::string& name, std::string* device, std::string* error) {
  std::string key = Upper(TrimBlanks(name));
  {
    std::lock_guard<std::mutex> guard(PortMapLock());
    auto it = PortMap().find(key);
    if (it != PortMap().end()) {
      *device = it->second;
      return true;
    }
  }
  if (int n = portmap::ComNumber(key); n > 0) {
    *device = portmap::ComDevice(key, n);
    return true;
  }
  *error = portmap::UnmappedError(TrimBlanks(name));
  return false;
}

}  // namespace zodivev
