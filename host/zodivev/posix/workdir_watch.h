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

  // Compares the folder at the path with the one the host is in, at most
  // once a second (`nowMs` on a steady clock). When they differ the host
  // goes into the folder of the path, says so in one line and returns true.
  // A path with no folder at it is said once, until one is there again.
  bool Look(int64_t nowMs);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int64_t nextMs_ = 0;
  // What was said last: 0 nothing, 1 the folder is gone, 2 it cannot be
  // entered; said again only when it changes.
  int told_ = 0;
};

}  // namespace zodivev
