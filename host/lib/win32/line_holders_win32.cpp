// SPDX-License-Identifier: Apache-2.0
// Who holds a serial line on Windows: the system does not tell, and a port
// in use is said as the system reports it (comm_port_win32.cpp).
#include "host/lib/line_holders.h"

namespace zodivev {

std::string RealDevicePath(const std::string& path) { return path; }

CLineHolders LineHolders(const std::string&) { return {}; }

std::string BusyText(const CLineHolders&, bool) { return "the port is in use by another program"; }

}  // namespace zodivev
