// SPDX-License-Identifier: Apache-2.0
// The serial mode text of the settings ("96,E,8,1") and what follows from
// it for the read time-out.
#include "host/lib/serial_mode.h"

#include <cctype>
#include <string>

namespace zodivev {

// Turns a serial mode text into a CSerialMode, words the refusals and derives the shortest read
// time-out from the result. ParseSerialMode splits the text at its commas, then hands each part to
// its own check in order. The first check that fails writes the reason to *why and ends the parse,
// so one fault is told at a time. MinReadTimeoutMs works from the mode's numbers alone.
std::string ModeRefusedText(const std::string& port, const std::string& mode,
                            const std::string& why) {
  return "mode '" + mode + "' of Port " + port + ": " + why + "; the port is not opened";
}

std::string UnmappedPortText(const std::string& port, const std::string& error) {
  return "port " + port + ": " + error;
}

namespace {

const char kModeExample[] = "e.g. 96,E,8,1 for 9600 baud, even parity, 8 data bits, 1 stop bit";

// The comma-separated parts of the mode text, blanks trimmed; false with the
// reason when there are not exactly four.
bool SplitModeParts(const std::string& text, std::string (&parts)[4], std::string* why) {
  // Parts beyond the fourth are counted but not stored, so the refusal can give the true number:
  // "96,E,8,1," counts as 5, its last part empty.
  size_t count = 0, begin = 0;
  for (;;) {
    size_t comma = text.find(',', begin);
    std::string part = TrimBlanks(
        text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    if (count < 4) parts[count] = part;
    ++count;
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  if (count == 1 && parts[0].empty()) {
    *why = std::string(
               "it is empty; it takes baud rate in hundreds, parity, data bits and stop "
               "bits, ") +
           kModeExample;
    return false;
  }
  if (count != 4) {
    *why = "it has " + std::to_string(count) +
           " parts where 4 are needed (baud rate in hundreds, parity, data bits, stop bits), " +
           kModeExample;
    return false;
  }
  return true;
}

// The baud rate, given in hundreds, that this system's serial ports can run.
bool ParseBaud(const std::string& b, long* baud, std::string* why) {
  // At most six digits keep std::stol from throwing and the product with 100 within a 32-bit long
  // (99,999,900 at most).
  bool digits = !b.empty() && b.size() <= 6;
  for (char c : b) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!digits) {
    *why = "baud rate '" + b + "' is not a number of hundreds (96 for 9600, 1152 for 115200)";
    return false;
  }
  *baud = std::stol(b) * 100;
  if (!SerialSpeedSupported(*baud)) {
    *why = "baud rate '" + b + "': this system has no serial speed of " + std::to_string(*baud) +
           " baud (the baud rate is given in hundreds: 96 for 9600, 1152 for 115200)";
    return false;
  }
  return true;
}

// Lower case is taken too: "e" gives 'E'. A part that is not exactly one character becomes 0,
// which the check refuses.
bool ParseParity(const std::string& p, char* parity, std::string* why) {
  *parity = p.size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))) : 0;
  if (*parity != 'N' && *parity != 'E' && *parity != 'O') {
    *why = "parity '" + p + "' is not N, E or O (none, even, odd)";
    return false;
  }
  return true;
}

bool ParseDataBits(const std::string& d, std::string* why) {
  if (d.size() != 1 || d[0] < '5' || d[0] > '8') {
    *why = "data bits '" + d + "' are not 5, 6, 7 or 8";
    return false;
  }
  return true;
}

bool ParseStopBits(const std::string& st, std::string* why) {
  if (st.size() != 1 || (st[0] != '1' && st[0] != '2')) {
    *why = "stop bits '" + st + "' are not 1 or 2";
    return false;
  }
  return true;
}

}  // namespace

bool ParseSerialMode(const std::string& text, CSerialMode* mode, std::string* why) {
  std::string parts[4];
  long baud = 0;
  char parity = 0;
  if (!SplitModeParts(text, parts, why) || !ParseBaud(parts[0], &baud, why) ||
      !ParseParity(parts[1], &parity, why) || !ParseDataBits(parts[2], why) ||
      !ParseStopBits(parts[3], why))
    return false;
  // Written only after every part has passed; ParseParity sets its output even when it refuses,
  // hence the locals.
  mode->baud = baud;
  mode->parity = parity;
  // The checks above left one digit in each part, so subtracting '0' gives its value.
  mode->dataBits = parts[2][0] - '0';
  mode->stopBits = parts[3][0] - '0';
  return true;
}

int MinReadTimeoutMs(const CSerialMode& mode) {
  // The leading 1 is the start bit; 96,E,8,1 makes 1 + 8 + 1 + 1 = 11 bits.
  int bits = 1 + mode.dataBits + (mode.parity != 'N' ? 1 : 0) + mode.stopBits;
  // Adding baud - 1 before dividing rounds up: 11 bits at 9600 baud take 3.44 ms for three
  // characters, giving 4. The baud rate must not be zero.
  return static_cast<int>((3LL * bits * 1000 + mode.baud - 1) / mode.baud);
}

}  // namespace zodivev
