// SPDX-License-Identifier: Apache-2.0
// panel-sim's end of the serial line.
#include "tools/panel-sim/line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "cmdline/trim.h"
#include "platform/platform.h"
#include "platform/posix/eintr.h"

namespace panelsim {
namespace {

// B0 stands for "no such speed" here. ParseLineMode refuses a rate that gives it, which matters
// because B0 set as an output speed asks the terminal to hang up.
speed_t Speed(int baud) {
  switch (baud) {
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
    case 921600:
      return B921600;
    default:
      return B0;
  }
}

// Starts from the terminal's present settings and changes only what the mode and raw transfer
// need. A descriptor that is no terminal fails at tcgetattr and is reported as not a serial line.
bool ApplyMode(int fd, const CLineMode& mode, std::string* error) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    *error = std::string("not a serial line: ") + std::strerror(errno);
    return false;
  }
  cfmakeraw(&t);
  // With XON/XOFF left on, the driver would swallow those two byte values or stop the output on
  // them, though they can be plain data in a frame.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  // The size, parity and stop bits are cleared first because the lines below only set bits:
  // left-over PARODD or CSTOPB would survive into an N or 1-stop-bit mode. Without HUPCL the modem
  // lines are not dropped at close.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  // CLOCAL ignores the modem control lines, so a cable without carrier detect works; CREAD enables
  // the receiver.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag |= mode.dataBits == 5 ? CS5 : mode.dataBits == 6 ? CS6 : mode.dataBits == 7 ? CS7 : CS8;
  if (mode.parity != 'N') t.c_cflag |= PARENB;
  if (mode.parity == 'O') t.c_cflag |= PARODD;
  if (mode.stopBits == 2) t.c_cflag |= CSTOPB;
  // With both at 0 a read returns what has arrived and does not wait; the waiting is left to poll.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, Speed(mode.baud));
  cfsetospeed(&t, Speed(mode.baud));
  // A pseudo-terminal keeps 8 bits without parity: that is no failure.
  tcsetattr(fd, TCSANOW, &t);
  return true;
}

}  // namespace

long long NowMs() { return platform::MonotonicMs(); }

bool ParseLineMode(const std::string& text, CLineMode* mode, std::string* error) {
  std::string parts[4];
  size_t count = 0, begin = 0;
  for (;;) {
    size_t comma = text.find(',', begin);
    if (count < 4)
      parts[count] = cmdline::TrimBlanks(
          text.substr(begin, comma == std::string::npos ? comma : comma - begin));
    ++count;
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  const std::string form =
      " (baud rate in hundreds, parity N/E/O, data bits 5-8, stop bits 1-2, "
      "e.g. 96,E,8,1)";
  if (count != 4) {
    *error = "mode '" + text + "' does not have 4 parts" + form;
    return false;
  }
  bool digits = !parts[0].empty() && parts[0].size() <= 5;
  for (char c : parts[0]) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  int baud = digits ? std::atoi(parts[0].c_str()) * 100 : 0;
  if (Speed(baud) == B0) {
    *error = "mode '" + text + "': no serial speed for baud rate '" + parts[0] + "'" + form;
    return false;
  }
  char parity = parts[1].size() == 1
                    ? static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][0])))
                    : '?';
  if (parity != 'N' && parity != 'E' && parity != 'O') {
    *error = "mode '" + text + "': parity '" + parts[1] + "' is not N, E or O" + form;
    return false;
  }
  if (parts[2].size() != 1 || parts[2][0] < '5' || parts[2][0] > '8') {
    *error = "mode '" + text + "': data bits '" + parts[2] + "' are not 5 to 8" + form;
    return false;
  }
  if (parts[3] != "1" && parts[3] != "2") {
    *error = "mode '" + text + "': stop bits '" + parts[3] + "' are not 1 or 2" + form;
    return false;
  }
  mode->baud = baud;
  mode->parity = parity;
  mode->dataBits = parts[2][0] - '0';
  mode->stopBits = parts[3][0] - '0';
  return true;
}

CLine::~CLine() { Close(); }

bool CLine::OpenDevice(const std::string& path, const CLineMode& mode, std::string* error) {
  // O_NONBLOCK also keeps open from waiting for a carrier, and O_NOCTTY keeps the device from
  // becoming the controlling terminal of this process.
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno) +
             (errno == EACCES ? " (is the user in the dialout group?)" : "");
    return false;
  }
  // The lock is advisory: it keeps out programs that take the same lock, such as a second
  // panel-sim on this device.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "cannot open " + path + ": the device is in use by another program";
    Close();
    return false;
  }
  if (!ApplyMode(fd_, mode, error)) {
    *error = path + ": " + *error;
    Close();
    return false;
  }
  // Drops bytes queued before the mode was set, which may have been received at another speed.
  tcflush(fd_, TCIOFLUSH);
  return true;
}

bool CLine::OpenPty(const std::string& link, const CLineMode& mode, std::string* error) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = link + " exists and is no symlink; not replacing it (choose another --pty path)";
    return false;
  }
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0 || ptsname(fd_) == nullptr) {
    *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
    Close();
    return false;
  }
  // Copied at once, as ptsname returns a static buffer that a later call overwrites.
  slave_ = ptsname(fd_);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Echo left on would hand the panel's own bytes back to it as if the plug-in had sent them.
  termios t{};
  tcgetattr(fd_, &t);
  cfmakeraw(&t);
  tcsetattr(fd_, TCSANOW, &t);
  heldSlave_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (heldSlave_ < 0) {
    *error = "cannot open " + slave_ + ": " + std::strerror(errno);
    Close();
    return false;
  }
  // The plug-in's end starts raw too; the plug-in sets its own mode anyway.
  ApplyMode(heldSlave_, mode, error);

  // A new name, renamed over the old one, so that the link never dangles.
  std::string temp = link + ".panel-sim." + std::to_string(getpid());
  unlink(temp.c_str());
  if (symlink(slave_.c_str(), temp.c_str()) != 0) {
    *error = "cannot make the symlink " + link + ": " + std::strerror(errno);
    Close();
    return false;
  }
  // Looked up before the rename, since afterwards the link exists in either case.
  replacedLink_ = lstat(link.c_str(), &st) == 0;
  if (rename(temp.c_str(), link.c_str()) != 0) {
    *error = "cannot make the symlink " + link + ": " + std::strerror(errno);
    unlink(temp.c_str());
    Close();
    return false;
  }
  // Set only after the rename worked, so that a Close on the failure paths above leaves an older
  // link alone.
  link_ = link;
  return true;
}

void CLine::Close() {
  if (!link_.empty()) {
    char target[4096] = {};
    ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    // Another program may have put its own link at this path in the meantime; comparing the target
    // leaves that one in place.
    if (n > 0 && slave_ == std::string(target, static_cast<size_t>(n))) unlink(link_.c_str());
    link_.clear();
  }
  if (heldSlave_ >= 0) close(heldSlave_);
  if (fd_ >= 0) close(fd_);
  // Reset so that a second Close, as from the destructor, does nothing.
  heldSlave_ = fd_ = -1;
}

bool CLine::WriteAll(const unsigned char* data, size_t size, int ms) {
  size_t done = 0;
  long long end = NowMs() + ms;
  while (done < size) {
    ssize_t n = platform::RetryOnEintr([&] { return write(fd_, data + done, size - done); });
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      long long left = end - NowMs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace panelsim
