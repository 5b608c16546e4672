// SPDX-License-Identifier: Apache-2.0
// Why this process may not open a device: the device's owner, group and
// mode against the process's user and groups, as the kernel weighs them,
// and what would mend it.
#include "host/lib/posix/device_access_posix.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zodivev {
namespace deviceaccess {
namespace {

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

// What mends a refusal of a device with the status `st`, for `user` (uid
// `uid`), whose process is in the device's group or not (`inGroup`).
std::string Mend(const struct stat& st, uid_t uid, const std::string& user, bool inGroup) {
  const std::string owner = UserName(st.st_uid), groupName = GroupName(st.st_gid);
  const bool groupMay = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  const bool ownerMay = (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
  const bool othersMay = (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
  if (uid == st.st_uid ? ownerMay : inGroup ? groupMay : othersMay) {
    return "its mode lets user " + user +
           " read and write it, so something else refuses: an access control list, a security "
           "module, or the service's DevicePolicy=/DeviceAllow=";
  }
  if (groupMay && !inGroup) {
    passwd pw{}, *found = nullptr;
    char buf[4096];
    bool listed = getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
                  ListedInGroup(user, pw.pw_gid, st.st_gid);
    if (listed)
      return "user " + user + " is in group " + groupName +
             " by the user database, but this process is not: it started before; log in "
             "again or restart the service";
    return "group " + groupName + " may use it, user " + user + " is not in it: usermod -aG " +
           groupName + " " + user;
  }
  // A user already in the device's group lacks only the group's rights.
  const std::string mend =
      inGroup ? "a udev rule can give group " + groupName + " read and write, e.g. MODE=\"0660\""
              : std::string(
                    "a udev rule can give it a group, e.g. GROUP=\"dialout\", "
                    "MODE=\"0660\"");
  return (ownerMay ? "only its owner " + owner + " may use it: "
                   : std::string("no one but root may use it: ")) +
         mend;
}

}  // namespace

// A refused open of `device` explained by what the kernel weighed: the
// device's owner, group and mode against this process's user and groups,
// and what would mend it.
std::string DeniedReason(const std::string& device) {
  struct stat st {};
  const uid_t uid = geteuid();
  const std::string user = UserName(uid);
  if (stat(device.c_str(), &st) != 0)
    return "permission denied (a folder on the way to it is closed to user " + user + ")";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::vector<gid_t> groups = ProcessGroups();
  std::string names;
  for (gid_t g : groups) names += (names.empty() ? "" : ", ") + GroupName(g);
  const bool inGroup = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  return "permission denied (the device is " + UserName(st.st_uid) + ":" + GroupName(st.st_gid) +
         " " + mode + "; user " + user + " is in group" + (groups.size() == 1 ? " " : "s ") +
         names + "; " + Mend(st, uid, user, inGroup) + ")";
}

}  // namespace deviceaccess
}  // namespace zodivev
