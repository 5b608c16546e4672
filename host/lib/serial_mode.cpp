// The serial mode text of the settings ("96,E,8,1") and what follows from
// it for the read time-out.
#include "host/lib/serial_mode.h"

#include <cctype>
#include <string>

namespace zodivev {
namespace {

// The speeds termios knows that are whole hundreds of baud, as the mode text
// gives them.
speed_t SpeedFor(long baud) {
  switch (baud) {
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return B0;
  }
}

}  // namespace

bool ParseSerialMode(const std::string& text, CSerialMode* mode, std::string* why) {
  const char* example = "e.g. 96,E,8,1 for 9600 baud, even parity, 8 data bits, 1 stop bit";
  std::string parts[4];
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
           example;
    return false;
  }
  if (count != 4) {
    *why = "it has " + std::to_string(count) +
           " parts where 4 are needed (baud rate in hundreds, parity, data bits, stop bits), " +
           example;
    return false;
  }
  const std::string& b = parts[0];
  bool digits = !b.empty() && b.size() <= 6;
  for (char c : b) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!digits) {
    *why = "baud rate '" + b + "' is not a number of hundreds (96 for 9600, 1152 for 115200)";
    return false;
  }
  long baud = std::stol(b) * 100;
  speed_t speed = SpeedFor(baud);
  if (speed == B0) {
    *why = "this system has no serial speed of " + std::to_string(baud) +
           " baud (the baud rate is given in hundreds: 96 for 9600, 1152 for 115200)";
    return false;
  }
  const std::string& p = parts[1];
  char parity =
      p.size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))) : 0;
  if (parity != 'N' && parity != 'E' && parity != 'O') {
    *why = "parity '" + p + "' is not N, E or O (none, even, odd)";
    return false;
  }
  const std::string& d = parts[2];
  if (d.size() != 1 || d[0] < '5' || d[0] > '8') {
    *why = "data bits '" + d + "' are not 5, 6, 7 or 8";
    return false;
  }
  const std::string& st = parts[3];
  if (st.size() != 1 || (st[0] != '1' && st[0] != '2')) {
    *why = "stop bits '" + st + "' are not 1 or 2";
    return false;
  }
  mode->baud = static_cast<int>(baud);
  mode->speed = speed;
  mode->parity = parity;
  mode->dataBits = d[0] - '0';
  mode->stopBits = st[0] - '0';
  return true;
}

int MinReadTimeoutMs(const CSerialMode& mode) {
  int bits = 1 + mode.dataBits + (mode.parity != 'N' ? 1 : 0) + mode.stopBits;
  return static_cast<int>((3LL * bits * 1000 + mode.baud - 1) / mode.baud);
}

}  // namespace zodivev
