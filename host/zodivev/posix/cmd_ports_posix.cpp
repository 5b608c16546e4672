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
#include "host/lib/line_holders.h"
#include "host/lib/posix/device_access_posix.h"
#include "host/zodivev/commands.h"

namespace zodivev {
namespace {

constexpr char kById[] = "/dev/serial/by-id";
// The families a panel's line is found on: on-board UARTs, USB adapters with
// a serial chip, USB modems of the CDC ACM class.
constexpr const char* kFamilies[] = {"ttyS", "ttyUSB", "ttyACM"};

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
  std::ifstream in("/sys/class/tty/" + name + "/type");
  std::string type;
  std::getline(in, type);
  return type == "0";
}

}  // namespace

std::vector<std::string> StableNames(const std::string& device) {
  std::vector<std::string> names;
  std::string real = RealDevicePath(device);
  if (real.empty()) return names;
  DIR* d = opendir(kById);
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = std::string(kById) + "/" + e->d_name;
    if (RealDevicePath(link) == real) names.push_back(link);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

struct CPortLine {
  std::string device;  // /dev/ttyUSB0, or a path given on the command line
  std::vector<std::string> byId;
  std::vector<std::string> holders;
  std::string maker;    // the maker of a pseudo-terminal pair, holding its other end
  std::string access;   // owner:group mode: "root:dialout 0660"
  std::string refusal;  // that the judged user may not open it and what would mend it, or ""
  bool missing = false;
  bool given = false;  // named on the command line
};

// The user the service runs as (User= of zodivev@.service, made by the
// package): its rights, not those of whoever asks, decide what is suggested.
constexpr char kServiceUser[] = "zodivev";

// The user whose rights are judged: `given` (--user), else the service's
// user where it exists, else the user running this. "" when `given` names
// no user.
std::string JudgedUser(const std::string& given) {
  if (!given.empty()) return getpwnam(given.c_str()) != nullptr ? given : "";
  if (getpwnam(kServiceUser) != nullptr) return kServiceUser;
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

std::string AccessText(const struct stat& st) {
  std::string owner = std::to_string(st.st_uid), groupName = std::to_string(st.st_gid);
  if (passwd* pw = getpwuid(st.st_uid)) owner = pw->pw_name;
  if (struct group* gr = getgrgid(st.st_gid)) groupName = gr->gr_name;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return owner + ":" + groupName + " " + mode;
}

std::string Describe(const CPortLine& p) {
  std::string line = p.device;
  if (p.missing) return line + "  missing (no such device)";
  if (!p.maker.empty()) {
    line += "  a pseudo-terminal";
    const std::string real = RealDevicePath(p.device);
    if (real != p.device) line += " (" + real + ")";
    line += " whose other end " + p.maker + " holds: the far end of the line, as panel-sim --pty";
  }
  line += p.holders.empty() ? "  free" : "  in use by ";
  for (size_t i = 0; i < p.holders.size(); ++i) line += (i ? ", " : "") + p.holders[i];
  if (!p.access.empty()) line += "  " + p.access;
  if (!p.refusal.empty()) line += ", " + p.refusal;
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
      std::string real = RealDevicePath(link);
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

// What is known of `device` without opening it, its rights judged for
// `user`; `given`: named on the command line.
CPortLine LookAt(const std::string& device, bool given, const std::string& user) {
  CPortLine p;
  p.device = device;
  p.given = given;
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) {
    p.missing = true;
    return p;
  }
  p.byId = StableNames(device);
  // Who holds it as the host's open and check see it.
  const CLineHolders holders = LineHolders(device);
  p.holders = holders.others;
  p.maker = holders.farEnd;
  p.refusal = deviceaccess::RefusalFor(device, user);
  p.access = AccessText(st);
  return p;
}

// The --port-map line to start from: a free device that `user` may open, one
// named on the command line first (it is the one asked about), then one with
// a by-id name, which survives replugging and reboots (/dev/ttyUSB numbers
// follow the order in which adapters appear). When only devices that `user`
// may not open are free: what would let it.
void Suggest(const std::vector<CPortLine>& lines, const std::string& user) {
  const CPortLine* best = nullptr;
  const CPortLine* refused = nullptr;
  for (const CPortLine& p : lines) {
    if (p.missing || !p.holders.empty()) continue;
    if (!p.refusal.empty()) {
      if (refused == nullptr || (p.given && !refused->given)) refused = &p;
      continue;
    }
    if (best == nullptr || (p.given && !best->given) ||
        (p.given == best->given && best->byId.empty() && !p.byId.empty()))
      best = &p;
  }
  if (best != nullptr) {
    const std::string& device = best->byId.empty() ? best->device : best->byId.front();
    std::printf("suggested: --port-map COM2=%s   (COM2 is the default Port of the settings)\n",
                device.c_str());
  } else if (refused != nullptr) {
    std::printf(
        "no free serial device that user %s can open to suggest: %s is %s: %s; or map another "
        "device\n",
        user.c_str(), refused->device.c_str(), refused->access.c_str(), refused->refusal.c_str());
  } else if (!lines.empty()) {
    std::printf("no free serial device to suggest\n");
  }
}

struct CPortsOptions {
  bool all = false;  // --all: /dev/ttyS* without a UART too
  std::string user;  // --user: whose rights decide; "" for the default
};

using CPortsTable = cmdline::COptionTable<CPortsOptions>;

// Built at its first use, so that the usage, made at the start, can take its help.
const CPortsTable& PortsTable() {
  static const CPortsTable table = {
      CPortsTable::Flag("all", &CPortsOptions::all),
      CPortsTable::Text("user", &CPortsOptions::user, "NAME",
                        "the user the host runs as, whose rights decide\n"
                        "which devices are suggested (default: zodivev,\n"
                        "the service's, where it exists; else the user\n"
                        "running this)"),
  };
  return table;
}

}  // namespace

std::string PortsOptionsHelp() { return PortsTable().Help(8, 28); }

int PortsCommand(const std::vector<std::string>& args) {
  cmdline::CParsed parsed;
  CPortsOptions o;
  if (int rc = cmdline::ParseCommand("ports", args, PortsTable(), &parsed, &o); rc >= 0) return rc;
  const bool all = o.all;
  const std::string& givenUser = o.user;
  const std::vector<std::string>& extra = parsed.operands;
  const std::string user = JudgedUser(givenUser);
  if (user.empty()) return cmdline::BadUsage("ports", "--user " + givenUser + ": no such user");

  int emptySlots = 0;
  std::vector<std::string> dangling;
  std::vector<CPortLine> lines;
  for (const std::string& device : FindDevices(all, extra, &emptySlots, &dangling))
    lines.push_back(
        LookAt(device, std::find(extra.begin(), extra.end(), device) != extra.end(), user));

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
  std::printf("(rights as user %s%s; --user NAME judges another's)\n", user.c_str(),
              user == kServiceUser ? ", whom the service runs as" : "");
  Suggest(lines, user);
  std::fflush(stdout);
  return 0;
}

}  // namespace zodivev
