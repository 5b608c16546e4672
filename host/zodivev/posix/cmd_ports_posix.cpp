// SPDX-License-Identifier: Apache-2.0
// zodivev ports: the machine's serial devices for commissioning: their stable
// /dev/serial/by-id names, who holds them, and a --port-map line to start
// from. Devices are only looked at, never opened: opening a serial port
// raises DTR and RTS, which resets some devices and disturbs a line in use.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

#include "cmdline/program.h"
#include "host/zodivev/commands.h"

namespace zodivev {
namespace {

constexpr char kById[] = "/dev/serial/by-id";
// The families a panel's line is found on: on-board UARTs, USB adapters with
// a serial chip, USB modems of the CDC ACM class.
constexpr const char* kFamilies[] = {"ttyS", "ttyUSB", "ttyACM"};
// Where UUCP-style lock files of programs such as minicom are kept.
constexpr const char* kLockDirs[] = {"/run/lock", "/var/lock"};

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool IsFamilyName(const std::string& name) {
  for (const char* f : kFamilies) {
    size_t n = std::strlen(f);
    if (name.size() > n && name.compare(0, n, f) == 0 &&
        std::all_of(name.begin() + static_cast<long>(n), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

// An on-board port that the kernel lists without a UART behind it (most
// /dev/ttyS* of a PC): its sysfs port type is 0, PORT_UNKNOWN.
bool IsEmptyUartSlot(const std::string& name) {
  if (name.rfind("ttyS", 0) != 0) return false;
  std::string type = ReadFirstLine("/sys/class/tty/" + name + "/type");
  return type == "0";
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

}  // namespace

std::vector<std::string> StableNames(const std::string& device) {
  std::vector<std::string> names;
  std::string real = RealPath(device);
  if (real.empty()) return names;
  DIR* d = opendir(kById);
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = std::string(kById) + "/" + e->d_name;
    if (RealPath(link) == real) names.push_back(link);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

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

}  // namespace

std::vector<std::string> DeviceHolders(const std::string& device) {
  std::vector<std::string> holders;
  std::string real = RealPath(device);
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

namespace {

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
  const std::string real = RealPath(device);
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

struct CPortLine {
  std::string device;  // /dev/ttyUSB0, or a path given on the command line
  std::vector<std::string> byId;
  std::vector<std::string> holders;
  std::string maker;   // the maker of a pseudo-terminal pair, holding its other end
  std::string access;  // owner:group mode, and what this user may do
  bool missing = false;
  bool given = false;  // named on the command line
};

std::string AccessText(const std::string& device) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) return "";
  std::string owner = std::to_string(st.st_uid), groupName = std::to_string(st.st_gid);
  if (passwd* pw = getpwuid(st.st_uid)) owner = pw->pw_name;
  if (struct group* gr = getgrgid(st.st_gid)) groupName = gr->gr_name;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  std::string text = owner + ":" + groupName + " " + mode;
  if (geteuid() != 0 && access(device.c_str(), R_OK | W_OK) != 0)
    text += ", no access for this user (group " + groupName + ")";
  return text;
}

std::string Describe(const CPortLine& p) {
  std::string line = p.device;
  if (p.missing) return line + "  missing (no such device)";
  if (!p.maker.empty()) {
    line += "  a pseudo-terminal";
    const std::string real = RealPath(p.device);
    if (real != p.device) line += " (" + real + ")";
    line += " whose other end " + p.maker + " holds: the far end of the line, as panel-sim --pty";
  }
  line += p.holders.empty() ? "  free" : "  in use by ";
  for (size_t i = 0; i < p.holders.size(); ++i) line += (i ? ", " : "") + p.holders[i];
  if (!p.access.empty()) line += "  " + p.access;
  for (const std::string& id : p.byId) line += "  by-id " + id;
  return line;
}

// The devices: the families in /dev (without the UART slots that have no
// UART behind them unless `all`; counted in `emptySlots`), whatever a by-id
// link leads to (the links that lead nowhere in `dangling`), and the paths
// named on the command line, last.
std::vector<std::string> FindDevices(bool all, const std::vector<std::string>& extra,
                                     int* emptySlots, std::vector<std::string>* dangling) {
  std::vector<std::string> devices;
  if (DIR* d = opendir("/dev")) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (!IsFamilyName(name)) continue;
      if (!all && IsEmptyUartSlot(name)) {
        ++*emptySlots;
        continue;
      }
      devices.push_back("/dev/" + name);
    }
    closedir(d);
  }
  if (DIR* d = opendir(kById)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string link = std::string(kById) + "/" + e->d_name;
      std::string real = RealPath(link);
      if (real.empty())
        dangling->push_back(link);
      else if (std::find(devices.begin(), devices.end(), real) == devices.end())
        devices.push_back(real);
    }
    closedir(d);
  }
  // Natural order: ttyS2 before ttyS10.
  std::sort(devices.begin(), devices.end(), [](const std::string& a, const std::string& b) {
    size_t da = a.find_last_not_of("0123456789") + 1, db = b.find_last_not_of("0123456789") + 1;
    if (a.compare(0, da, b, 0, db) != 0) return a < b;
    return std::atol(a.c_str() + da) < std::atol(b.c_str() + db);
  });
  for (const std::string& e : extra)
    if (std::find(devices.begin(), devices.end(), e) == devices.end()) devices.push_back(e);
  return devices;
}

// What is known of `device` without opening it; `given`: named on the
// command line.
CPortLine LookAt(const std::string& device, bool given) {
  CPortLine p;
  p.device = device;
  p.given = given;
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) {
    p.missing = true;
    return p;
  }
  p.byId = StableNames(device);
  p.holders = DeviceHolders(device);
  p.maker = PseudoTerminalMaker(device);
  p.holders.erase(std::remove(p.holders.begin(), p.holders.end(), p.maker), p.holders.end());
  p.access = AccessText(device);
  return p;
}

// The --port-map line to start from: a free device, one named on the
// command line first (it is the one asked about), then one with a by-id
// name, which survives replugging and reboots (/dev/ttyUSB numbers follow
// the order in which adapters appear).
void Suggest(const std::vector<CPortLine>& lines) {
  const CPortLine* best = nullptr;
  for (const CPortLine& p : lines) {
    if (p.missing || !p.holders.empty()) continue;
    if (best == nullptr || (p.given && !best->given) ||
        (p.given == best->given && best->byId.empty() && !p.byId.empty()))
      best = &p;
  }
  if (best != nullptr) {
    const std::string& device = best->byId.empty() ? best->device : best->byId.front();
    std::printf("suggested: --port-map COM2=%s   (COM2 is the default Port of the settings)\n",
                device.c_str());
  } else if (!lines.empty()) {
    std::printf("no free serial device to suggest\n");
  }
}

}  // namespace

int PortsCommand(const std::vector<std::string>& args) {
  bool all = false;
  std::vector<std::string> extra;
  cmdline::CParsed parsed;
  if (int rc = cmdline::ParseCommand("ports", args, {{"all", false}}, &parsed); rc >= 0) return rc;
  for (const auto& option : parsed.options) {
    if (option.first == "all") all = true;
  }
  extra = parsed.operands;

  int emptySlots = 0;
  std::vector<std::string> dangling;
  std::vector<CPortLine> lines;
  for (const std::string& device : FindDevices(all, extra, &emptySlots, &dangling))
    lines.push_back(LookAt(device, std::find(extra.begin(), extra.end(), device) != extra.end()));

  if (lines.empty()) {
    std::printf(
        "no serial devices found (looked at /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, %s/*)\n",
        kById);
  }
  for (const CPortLine& p : lines) std::printf("%s\n", Describe(p).c_str());
  for (const std::string& link : dangling)
    std::printf("%s  leads nowhere (the device is unplugged)\n", link.c_str());
  if (emptySlots > 0)
    std::printf("(%d /dev/ttyS* without a UART behind them left out; --all lists them)\n",
                emptySlots);
  Suggest(lines);
  std::fflush(stdout);
  return 0;
}

}  // namespace zodivev
