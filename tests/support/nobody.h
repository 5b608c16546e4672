// SPDX-License-Identifier: Apache-2.0
// Running a built program as the unprivileged user (uid 65534): the tests
// run as root, whom permissions do not bind, so a permission failure is made
// real by dropping to that user. The user must reach the program and its
// libraries, which a checkout under a folder only root may enter (/root on
// Debian) does not allow: then they run from copies in a folder open to all.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

constexpr uid_t kNobodyUid = 65534;

// setpriv's words that start a program as uid/gid 65534 without groups.
std::vector<std::string> AsNobody();

// `path` as the unprivileged user can reach it: itself when every folder
// above it lets others through and the file is theirs to read, else a copy
// (made once per process, mode kept, readable by all) in a folder open to
// everyone that lives as long as the process.
std::string NobodyReachable(const std::string& path);

// The environment such a program needs: the host library's folder (a copy
// when the built one is out of reach) ahead of the built-in search path.
std::map<std::string, std::string> NobodyEnvironment();

}  // namespace testsupport
