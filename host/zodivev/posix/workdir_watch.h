// SPDX-License-Identifier: Apache-2.0
// The host's working folder, watched by its path: a folder removed and made
// again (or another put in its place) while the host runs would otherwise
// leave the host, and every relative path of its modules, in the removed
// one for good.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zodivev {

class CWorkdirWatch {
 public:
  // `path`: the working folder as given (absolute); the host is in it now.
  explicit CWorkdirWatch(std::string path);
  ~CWorkdirWatch();
  CWorkdirWatch(CWorkdirWatch&& other) noexcept;
  CWorkdirWatch& operator=(CWorkdirWatch&& other) noexcept;
  CWorkdirWatch(const CWorkdirWatch&) = delete;
  CWorkdirWatch& operator=(const CWorkdirWatch&) = delete;

  // Compares the folder at the path with the one the host is in, when a
  // look is due (`nowMs` on a steady clock; see NextMs) or Fd said the
  // folder changed. When they differ the host goes into the folder of the
  // path, says so in one line and returns true. A path with no folder at it
  // is said once, until one is there again.
  bool Look(int64_t nowMs);
  // Readable when something was removed from the folder or the folder was
  // renamed (inotify), after the first Look; -1 without one.
  int Fd() const { return inotify_; }
  // Takes what made Fd readable: the folder is looked at now and again a
  // second later (a removal takes the folder's files first, the folder
  // last, which inotify does not say while the host is in it).
  void Changed(int64_t nowMs);
  // When the next look is due: a second after the last while the folder is
  // gone, cannot be entered or is not watched; else a minute, the net
  // under what inotify cannot see (a folder emptied earlier and removed).
  int64_t NextMs() const { return nextMs_; }

  const std::string& path() const { return path_; }

 private:
  void Watch();
  bool LookNow();

  std::string path_;
  int64_t nextMs_ = 0;
  // What was said last: 0 nothing, 1 the folder is gone, 2 it cannot be
  // entered; said again only when it changes.
  int told_ = 0;
  int inotify_ = -1;
  int watch_ = -1;
  bool again_ = false;  // a change was seen: look again a second later
};

}  // namespace zodivev
