// SPDX-License-Identifier: Apache-2.0
// CCommPort on a termios serial device.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/host/entry_points.h"
#include "frame/host/zodivev.h"
#include "host/lib/checking.h"
#include "host/lib/clock.h"
#include "host/lib/hostlib.h"
#include "host/lib/line_trace.h"
#include "host/lib/port_map.h"
#include "host/lib/port_watch.h"
#include "host/lib/realtime.h"
#include "host/lib/serial_mode.h"

namespace {

// A vanished device is tried again at most this often, so that an unplugged
// adapter costs a few system calls a second and no more.
constexpr int kReopenIntervalMs = 200;
// A device that is not there yet at Open (an adapter enumerated after the
// service started), in use or not permitted is tried this often, so that it
// is opened well within a second of the fault going away.
constexpr int kOpenRetryMs = 200;
// A write that makes no progress for this long gives up: the line has no flow
// control, so only a stuck driver or an unread pseudo-terminal gets here, and
// the writer (receive loop or watchdog) must not hang on it.
constexpr int kWriteStallMs = 500;
// Read time-out before SetTimeOut is called; the plug-in asks for the same.
constexpr int kDefaultTimeoutMs = 10;
// What one read from the device takes at most: a frame is at most 258 bytes,
// so one read takes a whole burst and the plug-in's one-byte reads of it
// cost no system call each.
constexpr int kReadAheadBytes = 1024;

using zodivev::NowMs;

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Status(const std::string& text) { zodivev::PrintStatus("zodivev", text.c_str()); }

// Unix98 pseudo-terminal slaves (136-143) and the old BSD ones (3).
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned int maj = major(st.st_rdev);
  return (maj >= 136 && maj <= 143) || maj == 3;
}

std::string UserName(uid_t uid) {
  passwd pw{}, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  group gr{}, *found = nullptr;
  char buf[8192];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) return gr.gr_name;
  return std::to_string(gid);
}

// The groups this process has (what the kernel checks), the primary first.
std::vector<gid_t> ProcessGroups() {
  std::vector<gid_t> groups{getegid()};
  int n = getgroups(0, nullptr);
  std::vector<gid_t> more(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0 && getgroups(n, more.data()) == n) {
    for (gid_t g : more)
      if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
  return groups;
}

// Whether the user database puts `user` in group `gid` (as a login would).
bool ListedInGroup(const std::string& user, gid_t primary, gid_t gid) {
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(user.c_str(), primary, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(user.c_str(), primary, groups.data(), &n) < 0) return false;
  }
  groups.resize(static_cast<size_t>(n));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// A refused open of `device` explained by what the kernel weighed: the
// device's owner, group and mode against this process's user and groups,
// and what would mend it.
std::string DeniedReason(const std::string& device) {
  struct stat st {};
  const uid_t uid = geteuid();
  const std::string user = UserName(uid);
  if (stat(device.c_str(), &st) != 0)
    return "permission denied (a folder on the way to it is closed to user " + user + ")";
  const std::string owner = UserName(st.st_uid), groupName = GroupName(st.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::vector<gid_t> groups = ProcessGroups();
  std::string names;
  for (gid_t g : groups) names += (names.empty() ? "" : ", ") + GroupName(g);
  const bool inGroup = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  const bool groupMay = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  const bool ownerMay = (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
  const bool othersMay = (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);

  std::string why;
  if (uid == st.st_uid ? ownerMay : inGroup ? groupMay : othersMay) {
    why = "its mode lets user " + user +
          " read and write it, so something else refuses: an access control list, a security "
          "module, or the service's DevicePolicy=/DeviceAllow=";
  } else if (groupMay && !inGroup) {
    passwd pw{}, *found = nullptr;
    char buf[4096];
    bool listed = getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
                  ListedInGroup(user, pw.pw_gid, st.st_gid);
    if (listed)
      why = "user " + user + " is in group " + groupName +
            " by the user database, but this process is not: it started before; log in "
            "again or restart the service";
    else
      why = "group " + groupName + " may use it, user " + user + " is not in it: usermod -aG " +
            groupName + " " + user;
  } else {
    // A user already in the device's group lacks only the group's rights.
    const std::string mend =
        inGroup ? "a udev rule can give group " + groupName + " read and write, e.g. MODE=\"0660\""
                : std::string(
                      "a udev rule can give it a group, e.g. GROUP=\"dialout\", "
                      "MODE=\"0660\"");
    why = (ownerMay ? "only its owner " + owner + " may use it: "
                    : std::string("no one but root may use it: ")) +
          mend;
  }
  return "permission denied (the device is " + owner + ":" + groupName + " " + mode + "; user " +
         user + " is in group" + (groups.size() == 1 ? " " : "s ") + names + "; " + why + ")";
}

// Why a device cannot be used, in words a person can act on.
std::string Reason(int err, const std::string& device) {
  switch (err) {
    case ENOENT:
      return "no such device (is it plugged in?)";
    case EACCES:
    case EPERM:
      return DeniedReason(device);
    case EBUSY:
    case EWOULDBLOCK:
      return "the device is in use by another program";
    case ENOTTY:
      return "it is not a serial device";
    case EIO:
      return "input/output error (is there a serial port behind this device?)";
    case ENXIO:
      return "no such device or address (is it plugged in?)";
    default:
      return std::strerror(err);
  }
}

// Faults of an open that no waiting mends: the path names something that is
// no terminal, or the driver refuses the mode. Every other fault (missing,
// busy, not permitted, an adapter still being set up) may go away.
bool MendsWithTime(int err) { return err != ENOTTY && err != EISDIR && err != EINVAL; }

// The reason without its hint, for the short line of the service manager.
std::string ShortReason(int err, const std::string& device) {
  std::string text = Reason(err, device);
  size_t hint = text.find(" (");
  return hint == std::string::npos ? text : text.substr(0, hint);
}

}  // namespace

using zodivev::CSerialMode;
using zodivev::MinReadTimeoutMs;
using zodivev::ParseSerialMode;
using zodivev::TrimBlanks;

struct CCommPort::State {
  std::string name;      // the port name as the plug-in gave it
  std::string module;    // base name of the module that made the port, "" when unknown
  std::string modeText;  // the mode text as given
  CSerialMode mode;
  bool modeOk = false;
  std::string modeError;
  std::string device;  // the path opened; a symlink stays a symlink, resolved on each open

  // Guards everything below. Held for writes and for the short steps of a
  // read, never while a read sleeps in poll.
  std::mutex lock;
  int fd = -1;
  bool open = false;     // Open succeeded: the port is wanted, also while the device is gone
  bool gone = false;     // the device vanished and is being reopened
  bool polling = false;  // the reader sleeps in poll on fd: only it may close fd then
  bool lost = false;     // a writer saw the device vanish while the reader polled
  int lostError = 0;
  int64_t lastAttemptMs = 0;
  int timeoutMs = kDefaultTimeoutMs;
  bool ptyNoted = false;
  // How the port fares, for the service manager.
  std::unique_ptr<zodivev::portwatch::CPortCourse> course;
  // Bytes read from the device that no Read has handed out yet, in order:
  // [aheadAt, aheadEnd) of `ahead`. Kept when the device vanishes, since they
  // came before it went.
  char ahead[kReadAheadBytes];
  int aheadAt = 0;
  int aheadEnd = 0;

  // Hands out up to `count` bytes read ahead; how many (0 when none are).
  int TakeAhead(char* out, int count);
  // Read without the flood guard.
  int ReadSome(char* buffer, int count);
  // Holds a real-time reader to the line's rate (its own lock).
  zodivev::realtime::CFloodGuard flood;

  // A pseudo-terminal's number is handed to the next new terminal once its
  // master closes (a login session, another program's line), so a vanished
  // pty is reopened only through a symlink that was made anew since (as
  // panel-sim --pty makes one), never through its old number or a stale link.
  bool isPty = false;
  bool viaLink = false;  // `device` was a symlink when last opened: its identity below
  struct stat link {};

  // Notes what the open device is, for a later reopen.
  void Opened(int newFd, bool pty);
  // Whether a reopen may be tried now (see isPty).
  bool MayReopen() const;

  // The device vanished: close it and start reopening. Lock held, and only
  // when no reader polls on the descriptor. Returns the status line to print
  // once the lock is released.
  std::string MarkGone(int err);
  // A writer saw the device vanish: close it now, or let the polling reader
  // do it (closing a descriptor under another thread's poll could hand its
  // number to a new file).
  std::string Vanished(int err);
  // One reopen attempt when the device is gone and the last attempt is long
  // enough ago. Lock held. Returns the status line to print.
  std::string TryReopen();
};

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

// Opens and sets up the device: exclusive, raw, the mode, no flow control,
// flushed. Returns the descriptor, or -1 with *err set. *pty tells whether
// the line turned out to be a pseudo-terminal.
int OpenDevice(const std::string& device, const CSerialMode& mode, int* err, bool* pty) {
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  auto fail = [&](int e) {
    close(fd);
    *err = e;
    return -1;
  };
  if (!isatty(fd)) return fail(ENOTTY);
  // flock binds root as well; TIOCEXCL keeps out other users' programs that
  // do not lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  ioctl(fd, TIOCEXCL);

  *pty = IsPseudoTerminal(fd);
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(errno);
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CLOCAL | CREAD;
  // A pseudo-terminal keeps 8 data bits without parity whatever it is told.
  int dataBits = *pty ? 8 : mode.dataBits;
  char parity = *pty ? 'N' : mode.parity;
  t.c_cflag |= dataBits == 5 ? CS5 : dataBits == 6 ? CS6 : dataBits == 7 ? CS7 : CS8;
  if (parity != 'N') t.c_cflag |= PARENB;
  if (parity == 'O') t.c_cflag |= PARODD;
  if (mode.stopBits == 2) t.c_cflag |= CSTOPB;
  // Reads never block in the driver: poll does the waiting.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, SpeedFor(mode.baud));
  cfsetospeed(&t, SpeedFor(mode.baud));
  if (tcsetattr(fd, TCSANOW, &t) != 0) return fail(errno);

  // USB adapters hold received bytes back for their latency timer (16 ms on
  // common chips), long enough to cut a frame in two at the plug-in's read
  // time-out. Best effort: most drivers and every pseudo-terminal say no.
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) == 0) {
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
  }
  tcflush(fd, TCIOFLUSH);
  return fd;
}

void CloseDevice(int fd) {
  // Leave the terminal usable for the next opener (a pty held open elsewhere
  // would stay exclusive otherwise).
  ioctl(fd, TIOCNXCL);
  close(fd);
}

}  // namespace

int CCommPort::State::TakeAhead(char* out, int count) {
  const int n = std::min(count, aheadEnd - aheadAt);
  if (n <= 0) return 0;
  std::memcpy(out, ahead + aheadAt, static_cast<size_t>(n));
  aheadAt += n;
  if (aheadAt == aheadEnd) aheadAt = aheadEnd = 0;
  return n;
}

void CCommPort::State::Opened(int newFd, bool pty) {
  fd = newFd;
  gone = false;
  isPty = pty;
  viaLink = lstat(device.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
}

bool CCommPort::State::MayReopen() const {
  if (!isPty) return true;
  struct stat now {};
  if (!viaLink || lstat(device.c_str(), &now) != 0 || !S_ISLNK(now.st_mode)) return false;
  return now.st_ino != link.st_ino || now.st_dev != link.st_dev ||
         now.st_ctim.tv_sec != link.st_ctim.tv_sec || now.st_ctim.tv_nsec != link.st_ctim.tv_nsec;
}

std::string CCommPort::State::MarkGone(int err) {
  CloseDevice(fd);
  fd = -1;
  gone = true;
  lost = false;
  lastAttemptMs = NowMs();
  course->Waiting(device + ": the device is gone");
  std::string text = "port " + name + " (" + device + "): the device is gone (" +
                     (err != 0 ? std::string(std::strerror(err)) : std::string("hang-up")) + "); ";
  if (!isPty) {
    text += "reopening it every " + std::to_string(kReopenIntervalMs) + " ms until it is back";
  } else if (viaLink) {
    text +=
        "it is a pseudo-terminal, so it is reopened only when the link " + device + " is made anew";
  } else {
    text +=
        "it is a pseudo-terminal, whose number soon names another terminal, so it is not "
        "reopened (map the port to a link, such as panel-sim --pty makes, to have it come "
        "back)";
  }
  return text;
}

std::string CCommPort::State::Vanished(int err) {
  if (polling) {
    lost = true;
    lostError = err;
    return "";
  }
  return MarkGone(err);
}

std::string CCommPort::State::TryReopen() {
  if (!gone || fd >= 0) return "";
  int64_t now = NowMs();
  if (now - lastAttemptMs < kReopenIntervalMs) return "";
  lastAttemptMs = now;
  int err = 0;
  bool pty = false;
  if (!MayReopen()) return "";
  int newFd = OpenDevice(device, mode, &err, &pty);
  if (newFd < 0) return "";
  Opened(newFd, pty);
  course->Opened();
  return "port " + name + " (" + device + "): the device is back";
}

CCommPort::CCommPort(const char* port, char* mode) : state_(new State) {
  state_->name = TrimBlanks(port != nullptr ? port : "");
  state_->modeText = mode != nullptr ? mode : "";
  state_->modeOk = ParseSerialMode(state_->modeText, &state_->mode, &state_->modeError);
  if (state_->modeOk) {
    state_->timeoutMs = std::max(kDefaultTimeoutMs, MinReadTimeoutMs(state_->mode));
    state_->flood.SetMode(state_->mode);
  }
  // The module that makes the port is the one that calls here.
  state_->module = zodivev::portwatch::ModuleOfAddress(__builtin_return_address(0));
  state_->course = std::make_unique<zodivev::portwatch::CPortCourse>(state_->module, state_->name);
}

CCommPort::~CCommPort() {
  if (state_->fd >= 0) CloseDevice(state_->fd);
  delete state_;
}

int CCommPort::Open(int) {
  State* s = state_;
  // Checking a module's start: what it asks for is all that is wanted.
  zodivev::checking::HoldPortOpen(s->name, s->modeText);
  // TryPort tries once and says why; a module's open waits out what may
  // mend and fails only on what never does.
  const bool once = zodivev::checking::TryingPort();
  auto refuse = [&](const std::string& text) {
    Status(text);
    if (!once) {
      s->course->Tally().Failed(text);
      zodivev::portwatch::FatalOpen(text);
    }
    return 0;
  };
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->open) return 1;
  }
  const std::string shown = s->name.empty() ? std::string("(no name)") : s->name;
  if (!s->modeOk) return refuse(zodivev::ModeRefusedText(shown, s->modeText, s->modeError));
  std::string device, error;
  if (!zodivev::ResolvePort(s->name, &device, &error))
    return refuse(zodivev::UnmappedPortText(shown, error));
  s->course->Tally().Device(device);

  const int64_t started = NowMs();
  std::string told;  // the fault last said while waiting
  for (;;) {
    int err = 0;
    bool pty = false;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->device = device;
      int fd = OpenDevice(device, s->mode, &err, &pty);
      if (fd >= 0) {
        s->Opened(fd, pty);
        s->open = true;
      }
    }
    s->course->Progress();
    if (err == 0) break;
    std::string text = "cannot open " + device + " for " + shown + ": " + Reason(err, device);
    if ((err == ENOENT || err == ENXIO || err == EIO) && zodivev::portmap::ComNumber(s->name) > 0 &&
        !zodivev::portmap::IsMapped(s->name))
      text += "; to use another device, map the port: --port-map " + s->name + "=/dev/ttyUSB0";
    if (once) {
      Status(text);
      return 0;
    }
    if (!MendsWithTime(err)) return refuse(text);
    // Said once, and again only when the reason changes (the adapter came,
    // but its device is not permitted).
    if (text != told) {
      Status(text + "; waiting for it");
      s->course->Waiting(device + ": " + ShortReason(err, device));
      told = text;
    }
    SleepMs(kOpenRetryMs);
  }
  s->course->Opened();
  if (!told.empty()) {
    Status("port " + shown + ": " + device + " is open, after " +
           std::to_string((NowMs() - started + 500) / 1000) + " s of waiting");
  }
  std::lock_guard<std::mutex> guard(s->lock);
  if (s->isPty && !s->ptyNoted) {
    s->ptyNoted = true;
    std::string text = "port " + shown + " (" + device + ") is a pseudo-terminal";
    if (s->mode.parity != 'N' || s->mode.dataBits != 8)
      text += ": parity and data bits do not apply there, it carries 8 data bits without parity";
    Status(text);
  }
  return 1;
}

int CCommPort::SetTimeOut(int milliseconds) {
  std::lock_guard<std::mutex> guard(state_->lock);
  int floor = state_->modeOk ? MinReadTimeoutMs(state_->mode) : 1;
  state_->timeoutMs = std::max(milliseconds, floor);
  return 1;
}

int CCommPort::Read(char* buffer, int count, int) {
  State* s = state_;
  zodivev::realtime::OnPortUse(s->module);
  if (buffer == nullptr || count <= 0 || !zodivev::realtime::ThreadIsRealtime())
    return s->ReadSome(buffer, count);
  // A real-time reader never waits for a CPU, so nothing but its reads
  // bounds its work: a flood of bytes (a pseudo-terminal, a faulty driver)
  // would hold its CPU for as long as it lasts.
  const int n = s->ReadSome(buffer, s->flood.Admit(count));
  if (n > 0) s->flood.Spend(n);
  return n;
}

int CCommPort::State::ReadSome(char* buffer, int count) {
  State* s = this;
  // Each return is a pass of the caller's loop: the sign that it is alive.
  struct CReturned {
    zodivev::portwatch::CPortCourse* course;
    ~CReturned() { course->Progress(); }
  } returned{s->course.get()};
  int64_t deadline;
  std::string note;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (buffer != nullptr && count > 0) {
      if (int n = s->TakeAhead(buffer, count); n > 0) return n;
    }
    deadline = NowMs() + s->timeoutMs;
  }
  if (buffer == nullptr || count <= 0) {
    SleepMs(deadline - NowMs());
    return 0;
  }
  for (;;) {
    int readFd;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      if (s->fd < 0) note = s->TryReopen();
      readFd = s->fd;
      if (readFd >= 0) s->polling = true;
    }
    if (!note.empty()) {
      Status(note);
      note.clear();
    }
    if (readFd < 0) break;  // not open, or gone: wait out the time-out below

    int64_t left = deadline - NowMs();
    pollfd p{readFd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    int pollError = errno;

    std::unique_lock<std::mutex> guard(s->lock);
    s->polling = false;
    if (s->lost) {
      note = s->MarkGone(s->lostError);
      break;
    }
    if (r < 0) {
      if (pollError == EINTR && NowMs() < deadline) continue;
      break;
    }
    if (r == 0) return 0;  // the time-out passed; nothing came
    if (p.revents & POLLIN) {
      // The whole burst at once, into the read-ahead; a caller that asks for
      // as much or more gets it directly.
      const bool direct = count >= kReadAheadBytes;
      ssize_t n = read(readFd, direct ? buffer : s->ahead,
                       static_cast<size_t>(direct ? count : kReadAheadBytes));
      if (n > 0) {
        s->course->BytesRead(static_cast<int>(n));
        // Under the port's lock, so that the trace has this port's reads
        // and writes in the order they happened.
        zodivev::linetrace::Burst(s->module, zodivev::linetrace::Direction::kFromPanel,
                                  direct ? buffer : s->ahead, static_cast<size_t>(n));
      }
      if (n > 0 && direct) return static_cast<int>(n);
      if (n > 0) {
        s->aheadAt = 0;
        s->aheadEnd = static_cast<int>(n);
        return s->TakeAhead(buffer, count);
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (NowMs() < deadline) continue;
        return 0;
      }
      note = s->MarkGone(n == 0 ? 0 : errno);
      break;
    }
    // POLLHUP, POLLERR or POLLNVAL without data: the device went away.
    note = s->MarkGone((p.revents & POLLHUP) ? 0 : EIO);
    break;
  }
  if (!note.empty()) Status(note);
  SleepMs(deadline - NowMs());
  return 0;
}

int CCommPort::Write(char* data, int count, int) {
  if (data == nullptr || count <= 0) return 0;
  State* s = state_;
  zodivev::realtime::OnPortUse(s->module);
  std::string notes[2];
  int sent = 0;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->fd < 0) notes[0] = s->TryReopen();
    if (s->fd >= 0 && !s->lost) {
      int fd = s->fd;
      int64_t stallEnd = NowMs() + kWriteStallMs;
      while (sent < count) {
        ssize_t n = write(fd, data + sent, static_cast<size_t>(count - sent));
        if (n > 0) {
          sent += static_cast<int>(n);
          stallEnd = NowMs() + kWriteStallMs;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          int64_t left = stallEnd - NowMs();
          if (left <= 0) break;
          pollfd p{fd, POLLOUT, 0};
          if (poll(&p, 1, static_cast<int>(left)) > 0 &&
              (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
            notes[1] = s->Vanished(EIO);
            break;
          }
          continue;
        }
        notes[1] = s->Vanished(n < 0 ? errno : EIO);
        break;
      }
      zodivev::linetrace::Burst(s->module, zodivev::linetrace::Direction::kToPanel, data,
                                static_cast<size_t>(sent));
    }
  }
  s->course->BytesWritten(data, count, sent);
  for (const std::string& note : notes)
    if (!note.empty()) Status(note);
  return sent;
}

namespace zodivev {

bool SerialSpeedSupported(long baud) { return SpeedFor(baud) != B0; }

}  // namespace zodivev

namespace zodivev {
namespace portwatch {

std::string ModuleOfAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  char base[256];
  module_interface::BaseNameOf(info.dli_fname, base, sizeof base);
  return base;
}

}  // namespace portwatch
}  // namespace zodivev
