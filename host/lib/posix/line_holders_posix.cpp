// SPDX-License-Identifier: Apache-2.0
// Who holds a serial line on a POSIX system: the processes with the device
// open (/proc/PID/fd), its flock and fcntl locks (/proc/locks), UUCP lock
// files, the maker of a pseudo-terminal pair, and this host's own ports.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/lib/line_holders.h"
#include "host/lib/port_state.h"

namespace zodivev {
namespace {

// Where UUCP-style lock files of programs such as minicom are kept.
constexpr const char* kLockDirs[] = {"/run/lock", "/var/lock"};

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string ProcessName(pid_t pid) {
  std::string comm = ReadFirstLine("/proc/" + std::to_string(pid) + "/comm");
  return comm.empty() ? "?" : comm;
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// UUCP lock file LCK..<name>: the owner's pid as text (or as a binary int
// from old programs).
void LockFileHolders(const std::string& device, std::vector<std::string>* out) {
  std::string base = device.substr(device.rfind('/') + 1);
  for (const char* dir : kLockDirs) {
    std::string file = std::string(dir) + "/LCK.." + base;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long pid = 0;
    if (content.size() == sizeof(int) && !std::isdigit(static_cast<unsigned char>(content[0]))) {
      int raw = 0;
      std::memcpy(&raw, content.data(), sizeof raw);
      pid = raw;
    } else {
      pid = std::strtol(content.c_str(), nullptr, 10);
    }
    if (ProcessAlive(static_cast<pid_t>(pid))) {
      out->push_back("pid " + std::to_string(pid) + " (" + ProcessName(static_cast<pid_t>(pid)) +
                     ", lock file " + file + ")");
      return;  // /var/lock is usually /run/lock: one entry is enough
    }
  }
}

// The flock and fcntl locks on the file of `st`, as (pid, kind) pairs:
// /proc/locks names the inode as MAJOR:MINOR:INODE of its file system.
std::vector<std::pair<pid_t, std::string>> FileLocks(const struct stat& st) {
  std::vector<std::pair<pid_t, std::string>> out;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, where;
    long pid = 0;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") fields >> kind;  // a waiter, listed under the holder
    if (!(fields >> advisory >> access >> pid >> where)) continue;
    if (where == wanted) out.emplace_back(static_cast<pid_t>(pid), kind);
  }
  return out;
}

// The processes that hold `device` open or locked, as "pid 812 (minicom)".
std::vector<std::string> DeviceHolders(const std::string& device) {
  std::vector<std::string> holders;
  std::string real = RealDevicePath(device);
  struct stat dev {};
  if (real.empty() || stat(real.c_str(), &dev) != 0) return holders;
  std::map<pid_t, bool> seen;
  const pid_t self = getpid();

  // Open descriptors: every process of this user (all of them for root).
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid == self) continue;
      std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
      DIR* fds = opendir(fdDir.c_str());
      if (fds == nullptr) continue;
      while (dirent* f = readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        char target[PATH_MAX];
        std::string link = fdDir + "/" + f->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (real == target && !seen[static_cast<pid_t>(pid)]) {
          seen[static_cast<pid_t>(pid)] = true;
          holders.push_back("pid " + std::to_string(pid) + " (" +
                            ProcessName(static_cast<pid_t>(pid)) + ")");
          break;
        }
      }
      closedir(fds);
    }
    closedir(proc);
  }

  // flock and fcntl locks, also those of processes this user cannot look
  // into.
  for (const auto& [pid, kind] : FileLocks(dev)) {
    if (pid == self || seen[pid]) continue;
    seen[pid] = true;
    holders.push_back("pid " + std::to_string(pid) + " (" + ProcessName(pid) + ", " + kind +
                      " lock)");
  }

  if (holders.empty()) LockFileHolders(real, &holders);
  return holders;
}

// A field of /proc/PID/fdinfo/FD ("mnt_id", "tty-index"); -1 without it.
long FdInfoField(const std::string& fdinfo, const std::string& field) {
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Whether `pid` holds a flock or fcntl lock on the file at `path`
// (/proc/locks names it as MAJOR:MINOR:INODE of its file system).
bool LocksFile(pid_t pid, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  for (const auto& [holder, kind] : FileLocks(st))
    if (holder == pid) return true;
  return false;
}

// The process that made a pseudo-terminal pair and holds its other end (the
// master, /dev/ptmx with the slave's index, on the same devpts mount), such
// as panel-sim --pty: "pid N (name)", or "" when `device` is no pseudo-
// terminal or no process holds its master. Such a holder does not keep a
// host from the port: it is the far end of the line.
std::string PseudoTerminalMaker(const std::string& device) {
  const std::string real = RealDevicePath(device);
  const std::string prefix = "/dev/pts/";
  if (real.rfind(prefix, 0) != 0) return "";
  char* end = nullptr;
  long index = std::strtol(real.c_str() + prefix.size(), &end, 10);
  if (end == real.c_str() + prefix.size() || *end != '\0') return "";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return "";
  std::string maker;
  while (dirent* e = readdir(proc)) {
    if (!maker.empty()) break;
    char* stop = nullptr;
    long pid = std::strtol(e->d_name, &stop, 10);
    if (stop == e->d_name || *stop != '\0') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    std::vector<long> slaveMounts, masterMounts;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[PATH_MAX];
      ssize_t n = readlink((base + "/fd/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      const std::string info = base + "/fdinfo/" + f->d_name;
      const std::string t = target;
      if (t == real) {
        slaveMounts.push_back(FdInfoField(info, "mnt_id"));
      } else if (t.size() >= 4 && t.compare(t.size() - 4, 4, "ptmx") == 0 &&
                 FdInfoField(info, "tty-index") == index) {
        // /dev/ptmx, the device node, opens the instance mounted at
        // /dev/pts; a devpts instance's own ptmx is on that instance's mount.
        masterMounts.push_back(t == "/dev/ptmx" ? -2 : FdInfoField(info, "mnt_id"));
      }
    }
    closedir(fds);
    for (long m : slaveMounts) {
      bool same = std::find(masterMounts.begin(), masterMounts.end(), m) != masterMounts.end();
      bool system = std::find(masterMounts.begin(), masterMounts.end(), -2) != masterMounts.end();
      // One that also locks the slave uses it as a port, as a host does.
      if ((same || system) && !LocksFile(static_cast<pid_t>(pid), real))
        maker = "pid " + std::to_string(pid) + " (" + ProcessName(static_cast<pid_t>(pid)) + ")";
    }
  }
  closedir(proc);
  return maker;
}

// This process's own open port on the device at `real`.
std::string OwnPort(const std::string& real) {
  for (const CPortState& p : PortStates()) {
    if (p.state != "open" || RealDevicePath(p.device) != real) continue;
    return (p.module.empty() ? std::string("a module") : "module " + p.module) + "'s port " +
           p.port;
  }
  return "";
}

}  // namespace

std::string RealDevicePath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

CLineHolders LineHolders(const std::string& device) {
  CLineHolders h;
  const std::string real = RealDevicePath(device);
  if (real.empty()) return h;
  h.others = DeviceHolders(device);
  h.farEnd = PseudoTerminalMaker(device);
  std::erase(h.others, h.farEnd);
  h.thisHost = OwnPort(real);
  return h;
}

std::string BusyText(const CLineHolders& holders, bool exclusive) {
  if (!holders.thisHost.empty())
    return "this host holds it already, as " + holders.thisHost +
           " (map each port to a device "
           "of its own)";
  if (!holders.others.empty()) {
    std::string list;
    bool host = false;
    for (const std::string& h : holders.others) {
      list += (list.empty() ? "" : ", ") + h;
      host = host || h.find("(zodivev") != std::string::npos;
    }
    return "in use by " + list +
           (host ? " (a running service holds its port: systemctl stop zodivev@INSTANCE first)"
                 : "");
  }
  if (!exclusive) return "the device is in use by another program";
  // A pseudo-terminal keeps its exclusive mode while its other end is open,
  // and a real device loses it at its last close: so either a program
  // ended without clearing it, or the holder is another user's.
  if (!holders.farEnd.empty())
    return "the device is set exclusive (TIOCEXCL) by a program that ended without clearing it, "
           "and nobody holds it now; it stays so while its other end, " +
           holders.farEnd + ", keeps the pseudo-terminal: restart that program for a new one";
  return "the device is set exclusive (TIOCEXCL), and no program that this user can see holds "
         "it (another user's program, or one that ended without clearing it)";
}

}  // namespace zodivev
