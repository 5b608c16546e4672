// SPDX-License-Identifier: Apache-2.0
// zodivev ports on Win32: the serial ports the system knows (its COMn
// names), for the Port setting or a --port-map option.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "host/zodivev/commands.h"

namespace zodivev {

std::vector<std::string> StableNames(const std::string&) { return {}; }

int PortsCommand(const std::vector<std::string>& args) {
  cmdline::CParsed parsed;
  if (int rc = cmdline::ParseCommand("ports", args, {}, &parsed); rc >= 0) return rc;
  if (!parsed.operands.empty())
    return cmdline::BadUsage("ports", "takes no operands here (got '" + parsed.operands[0] + "')");
  // Every DOS device name, NUL-separated; the serial ports are the COMn.
  std::vector<char> names(1 << 16);
  DWORD n = 0;
  while ((n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0 &&
         GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (1u << 24))
    names.resize(names.size() * 2);
  std::vector<std::pair<int, std::string>> ports;
  for (const char* p = names.data(); p < names.data() + n && *p != '\0'; p += strlen(p) + 1) {
    std::string name = p;
    if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    char target[512] = "";
    QueryDosDeviceA(name.c_str(), target, sizeof target);
    ports.emplace_back(std::atoi(name.c_str() + 3), name + "  " + target);
  }
  std::sort(ports.begin(), ports.end());
  if (ports.empty()) {
    std::puts("no serial ports found (the Device Manager lists them under \"Ports (COM & LPT)\")");
    return 1;
  }
  for (const auto& port : ports) std::puts(port.second.c_str());
  std::puts(
      "set Port in the settings file to one of these names, or map another name to one: "
      "--port-map COM2=COM5");
  return 0;
}

}  // namespace zodivev
