// SPDX-License-Identifier: Apache-2.0
// The working folder, watched by its path (see workdir_watch.h).
#include "host/zodivev/posix/workdir_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/lib/status_lines.h"

namespace zodivev {
namespace {

// Once a second: a folder made again is noticed within a second, and the
// look costs two stat calls a second.
constexpr int64_t kLookEveryMs = 1000;

}  // namespace

CWorkdirWatch::CWorkdirWatch(std::string path) : path_(std::move(path)) {}

bool CWorkdirWatch::Look(int64_t nowMs) {
  if (nowMs < nextMs_) return false;
  nextMs_ = nowMs + kLookEveryMs;
  struct stat there {
  }, here{};
  if (stat(path_.c_str(), &there) != 0 || !S_ISDIR(there.st_mode)) {
    if (told_ != 1) {
      told_ = 1;
      PrintStatus("zodivev", ("warning: the working folder " + path_ +
                              " is gone (removed or renamed): no event can be stored until a "
                              "folder of that name is there again")
                                 .c_str());
    }
    return false;
  }
  if (stat(".", &here) == 0 && here.st_dev == there.st_dev && here.st_ino == there.st_ino) {
    told_ = 0;
    return false;
  }
  if (chdir(path_.c_str()) != 0) {
    const int err = errno;
    if (told_ != 2) {
      told_ = 2;
      PrintStatus("zodivev", ("warning: the working folder " + path_ +
                              " was made again, but the host cannot go into it: " +
                              std::strerror(err) + "; no event can be stored until it can")
                                 .c_str());
    }
    return false;
  }
  told_ = 0;
  PrintStatus("zodivev", ("the working folder " + path_ +
                          " was made again (or replaced): the host works in it again")
                             .c_str());
  return true;
}

}  // namespace zodivev
