// SPDX-License-Identifier: Apache-2.0
// The serial mode text of the settings ("96,E,8,1"), parsed for the port
// class of either platform and for the host's commissioning check.
#pragma once

#include <string>

#include "cmdline/trim.h"
#include "frame/host/host_api.h"

namespace zodivev {

struct CSerialMode {
  long baud = 9600;
  char parity = 'N';  // N, E or O
  int dataBits = 8;
  int stopBits = 1;
};

// Whether this system's serial ports can run at `baud`: each platform's port
// class says (termios has a fixed table of speeds, Windows takes any).
bool SerialSpeedSupported(long baud);

// "96,E,8,1": baud rate in hundreds, parity, data bits, stop bits, with
// blanks allowed around each part. false and the reason in *why (naming the
// part and what it should be) otherwise; *mode is then unchanged.
ZODIVEV_API bool ParseSerialMode(const std::string& text, CSerialMode* mode, std::string* why);

// What the port class and the commissioning check say of a mode text that
// does not parse (`why` as ParseSerialMode gives it) and of a port name that
// maps to no device (`error` as ResolvePort gives it): one wording for both.
ZODIVEV_API std::string ModeRefusedText(const std::string& port, const std::string& mode,
                                        const std::string& why);
ZODIVEV_API std::string UnmappedPortText(const std::string& port, const std::string& error);

// Three character times, rounded up: a shorter read time-out would cut a
// frame in two at slow speeds (a character takes 9 ms at 1,200 baud).
ZODIVEV_API int MinReadTimeoutMs(const CSerialMode& mode);

// Port names are taken without blanks and tabs at either end.
using cmdline::TrimBlanks;

}  // namespace zodivev
