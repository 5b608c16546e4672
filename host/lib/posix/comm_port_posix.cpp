// SPDX-License-Identifier: Apache-2.0
// The serial port's primitives on a termios device: open with the line's
// settings, poll and read, write, close, and the words for errno.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/lib/comm_port_system.h"
#include "host/lib/deadline.h"
#include "host/lib/line_holders.h"
#include "host/lib/port_state.h"
#include "host/lib/posix/device_access_posix.h"
#include "host/lib/serial_mode.h"
#include "platform/posix/eintr.h"

struct zodivev::commport::CDevice {
  int fd = -1;
};

namespace zodivev {
namespace commport {
namespace {

using platform::RetryOnEintr;

// The descriptors of the open devices (each plus one: 0 is a free slot), for
// ReleasePorts, which may run in a signal handler and so takes no lock and
// allocates nothing. A host has a port or two per module: a device beyond
// the table's size is opened all the same, only not released on such an end.
constexpr int kHeldSlots = 256;
std::atomic<int> g_held[kHeldSlots];

void Hold(int fd) {
  for (std::atomic<int>& slot : g_held) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return;
  }
}

void LetGo(int fd) {
  for (std::atomic<int>& slot : g_held) {
    int mine = fd + 1;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// Clears the exclusive mode and the lock of `fd`. A pseudo-terminal keeps
// TIOCEXCL after its last close for as long as its master is open, and then
// refuses every opener but root: a restarted host as the service's user
// would wait for ever for a device that nobody holds.
void Unhold(int fd) {
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
}

// Unix98 pseudo-terminal slaves (136-143) and the old BSD ones (3).
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned int maj = major(st.st_rdev);
  return (maj >= 136 && maj <= 143) || maj == 3;
}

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

// Raw, the mode, no flow control; a pseudo-terminal keeps 8 data bits
// without parity whatever it is told. 0 or errno.
int ApplyMode(int fd, const CSerialMode& mode, bool pty) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return errno;
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CLOCAL | CREAD;
  int dataBits = pty ? 8 : mode.dataBits;
  char parity = pty ? 'N' : mode.parity;
  t.c_cflag |= dataBits == 5 ? CS5 : dataBits == 6 ? CS6 : dataBits == 7 ? CS7 : CS8;
  if (parity != 'N') t.c_cflag |= PARENB;
  if (parity == 'O') t.c_cflag |= PARODD;
  if (mode.stopBits == 2) t.c_cflag |= CSTOPB;
  // Reads never block in the driver: poll does the waiting.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, SpeedFor(mode.baud));
  cfsetospeed(&t, SpeedFor(mode.baud));
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;

  // USB adapters hold received bytes back for their latency timer (16 ms on
  // common chips), long enough to cut a frame in two at the plug-in's read
  // time-out. Best effort: most drivers and every pseudo-terminal say no.
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) == 0) {
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
  }
  return 0;
}

}  // namespace

// Exclusive: flock binds root as well; TIOCEXCL keeps out other users'
// programs that do not lock. The read time-out is the caller's poll's.
CDevice* OpenDevice(const std::string& path, const CSerialMode& mode, int, int* fault, bool* pty) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *fault = errno;
    return nullptr;
  }
  auto fail = [&](int e) -> CDevice* {
    close(fd);
    *fault = e;
    return nullptr;
  };
  if (!isatty(fd)) return fail(ENOTTY);
  // EWOULDBLOCK: another holds the lock; EBUSY from open: the exclusive mode.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
  ioctl(fd, TIOCEXCL);
  *pty = IsPseudoTerminal(fd);
  if (int e = ApplyMode(fd, mode, *pty); e != 0) return fail(e);
  tcflush(fd, TCIOFLUSH);
  Hold(fd);
  return new CDevice{fd};
}

void CloseDevice(CDevice* device) {
  if (device == nullptr) return;
  LetGo(device->fd);
  Unhold(device->fd);
  close(device->fd);
  delete device;
}

void SetReadTimeout(CDevice*, int) {}

CStep WaitForBytes(CDevice* device, const CDeadline& deadline) {
  pollfd p{device->fd, POLLIN, 0};
  int r = RetryOnEintr([&] { return poll(&p, 1, static_cast<int>(deadline.LeftMs())); });
  if (r < 0) return {CStep::kQuiet, 0, errno};
  if (r == 0) return {CStep::kQuiet};  // the time-out passed; nothing came
  if (p.revents & POLLIN) return {CStep::kDone};
  // POLLHUP, POLLERR or POLLNVAL without data: the device went away.
  return {CStep::kGone, 0, (p.revents & POLLHUP) ? 0 : EIO};
}

CStep TakeBytes(CDevice* device, char* into, int size) {
  ssize_t n = RetryOnEintr([&] { return read(device->fd, into, static_cast<size_t>(size)); });
  if (n > 0) return {CStep::kDone, static_cast<int>(n)};
  if (n < 0 && errno == EAGAIN) return {CStep::kAgain};
  return {CStep::kGone, 0, n == 0 ? 0 : errno};
}

CStep WriteBytes(CDevice* device, const char* data, int count) {
  int sent = 0;
  CDeadline stall = CDeadline::In(kWriteStallMs);
  while (sent < count) {
    ssize_t n = RetryOnEintr(
        [&] { return write(device->fd, data + sent, static_cast<size_t>(count - sent)); });
    if (n > 0) {
      sent += static_cast<int>(n);
      stall.Restart(kWriteStallMs);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      if (stall.Passed()) break;
      pollfd p{device->fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(stall.LeftMs())) > 0 &&
          (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0)
        return {CStep::kGone, sent, EIO};
      continue;
    }
    return {CStep::kGone, sent, n < 0 ? errno : EIO};
  }
  return {CStep::kDone, sent};
}

std::string DeviceIdentity(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

std::string ShownDevice(const std::string& path) { return path; }

std::string OpenFaultText(int fault, const std::string& path) {
  switch (fault) {
    case ENOENT:
      return "no such device (is it plugged in?)";
    case EACCES:
    case EPERM:
      return deviceaccess::DeniedReason(path);
    case EBUSY:
    case EWOULDBLOCK:
      return BusyText(LineHolders(path), fault == EBUSY);
    case ENOTTY:
      return "it is not a serial device";
    case EIO:
      return "input/output error (is there a serial port behind this device?)";
    case ENXIO:
      return "no such device or address (is it plugged in?)";
    default:
      return std::strerror(fault);
  }
}

// Faults of an open that no waiting mends: the path names something that is
// no terminal, or the driver refuses the mode.
bool MendsWithTime(int fault) { return fault != ENOTTY && fault != EISDIR && fault != EINVAL; }

bool NoSuchDevice(int fault) { return fault == ENOENT || fault == ENXIO || fault == EIO; }

std::string MapHint(const std::string& port) {
  return "; to use another device, map the port: --port-map " + port + "=/dev/ttyUSB0";
}

std::string LinkIdentity(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

std::string GoneText(const std::string& port, const std::string& path, int fault) {
  return "port " + port + " (" + path + "): the device is gone (" +
         (fault != 0 ? std::string(std::strerror(fault)) : std::string("hang-up")) + "); ";
}

std::string ReopenText(int intervalMs) {
  return "reopening it every " + std::to_string(intervalMs) + " ms until it is back";
}

std::string GoneWaiting(const std::string& path, int) { return path + ": the device is gone"; }

std::string BackText(const std::string& port, const std::string& path) {
  return "port " + port + " (" + path + "): the device is back";
}

}  // namespace commport

void ReleasePorts() {
  for (std::atomic<int>& slot : commport::g_held) {
    const int held = slot.load();
    if (held > 0) commport::Unhold(held - 1);
  }
}

bool SerialSpeedSupported(long baud) { return commport::SpeedFor(baud) != B0; }

}  // namespace zodivev
