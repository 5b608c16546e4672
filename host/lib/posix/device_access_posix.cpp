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

bool GroupMay(const struct stat& st) {
  return (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
}
bool OwnerMay(const struct stat& st) {
  return (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
}
bool OthersMay(const struct stat& st) {
  return (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
}

// Whether the mode bits let `uid`, in the device's group or not, read and
// write it, as the kernel weighs them (root passes them all).
bool ModeLets(const struct stat& st, uid_t uid, bool inGroup) {
  if (uid == 0) return true;
  return uid == st.st_uid ? OwnerMay(st) : inGroup ? GroupMay(st) : OthersMay(st);
}

// The device's owner, group and mode: "root:dialout 0660".
std::string OwnershipText(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return UserName(st.st_uid) + ":" + GroupName(st.st_gid) + " " + mode;
}

// What mends a refusal of a device with the status `st`, for `user` (uid
// `uid`), whose process is in the device's group or not (`inGroup`).
std::string Mend(const struct stat& st, uid_t uid, const std::string& user, bool inGroup) {
  const std::string owner = UserName(st.st_uid), groupName = GroupName(st.st_gid);
  const bool groupMay = GroupMay(st);
  const bool ownerMay = OwnerMay(st);
  if (ModeLets(st, uid, inGroup)) {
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
  const std::vector<gid_t> groups = ProcessGroups();
  std::string names;
  for (gid_t g : groups) names += (names.empty() ? "" : ", ") + GroupName(g);
  const bool inGroup = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  return "permission denied (the device is " + OwnershipText(st) + "; user " + user +
         " is in group" + (groups.size() == 1 ? " " : "s ") + names + "; " +
         Mend(st, uid, user, inGroup) + ")";
}

std::string RefusalFor(const std::string& device, const std::string& user) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) return "";
  passwd pw{}, *found = nullptr;
  char buf[4096];
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  const uid_t uid = pw.pw_uid;
  const bool inGroup = pw.pw_gid == st.st_gid || ListedInGroup(user, pw.pw_gid, st.st_gid);
  if (ModeLets(st, uid, inGroup)) return "";
  // Mend's word for a user whom the database puts in the group is for a
  // process that started before; here the database is all there is.
  return "user " + user + " cannot open it; " + Mend(st, uid, user, inGroup);
}

}  // namespace deviceaccess
}  // namespace zodivev
