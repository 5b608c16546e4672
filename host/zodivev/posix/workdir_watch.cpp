// SPDX-License-Identifier: Apache-2.0
// The working folder, watched by its path (see workdir_watch.h).
#include "host/zodivev/posix/workdir_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/lib/status_lines.h"

namespace zodivev {
namespace {

// While the folder is gone: a folder made again is noticed within a
// second, and the look costs two stat calls a second.
constexpr int64_t kLookEveryMs = 1000;
// While it is watched.
constexpr int64_t kNetMs = 60000;
// What a removal or a rename does to the folder: its files go (a removal's
// first steps), or the folder itself is moved.
constexpr uint32_t kWatched =
    IN_DELETE | IN_MOVED_FROM | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

}  // namespace

CWorkdirWatch::CWorkdirWatch(std::string path) : path_(std::move(path)) {}

CWorkdirWatch::~CWorkdirWatch() {
  if (inotify_ >= 0) close(inotify_);
}

CWorkdirWatch::CWorkdirWatch(CWorkdirWatch&& other) noexcept { *this = std::move(other); }

CWorkdirWatch& CWorkdirWatch::operator=(CWorkdirWatch&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(nextMs_, other.nextMs_);
  std::swap(told_, other.told_);
  std::swap(inotify_, other.inotify_);
  std::swap(watch_, other.watch_);
  return *this;
}

void CWorkdirWatch::Changed(int64_t nowMs) {
  char events[4096];
  while (read(inotify_, events, sizeof events) > 0) {
  }
  nextMs_ = nowMs;
  again_ = true;
}

// The folder at the path, watched anew (the one watched before may be
// another); none when it is not there.
void CWorkdirWatch::Watch() {
  if (inotify_ < 0) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return;
  if (watch_ >= 0) inotify_rm_watch(inotify_, watch_);
  watch_ = inotify_add_watch(inotify_, path_.c_str(), kWatched);
}

bool CWorkdirWatch::Look(int64_t nowMs) {
  if (nowMs < nextMs_) return false;
  const bool mended = LookNow();
  Watch();
  const bool settled = told_ == 0 && watch_ >= 0 && !again_;
  again_ = false;
  nextMs_ = nowMs + (settled ? kNetMs : kLookEveryMs);
  return mended;
}

bool CWorkdirWatch::LookNow() {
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
