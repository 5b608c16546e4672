// SPDX-License-Identifier: Apache-2.0
// A small ext4 file system of its own for a test: made in a file, mounted on
// a loop device at a folder named LOG, unmounted and removed at the end.
// Needs root, mkfs.ext4 and loop devices; where any is missing, Error() says
// which, and the test skips with that reason.
#pragma once

#include <string>

#include "tests/support/support.h"

namespace testsupport {

class CLoopMount {
 public:
  // `features`: mkfs.ext4's -O ("" for its defaults, "^has_journal" for
  // none); `options`: mount's -o beside "loop" ("" for the defaults).
  CLoopMount(const std::string& features, const std::string& options);
  ~CLoopMount();
  CLoopMount(const CLoopMount&) = delete;
  CLoopMount& operator=(const CLoopMount&) = delete;

  // Empty once mounted, else why not.
  const std::string& Error() const { return error_; }
  // The mounted folder (its name is LOG).
  std::string path() const { return dir_.File("LOG"); }

 private:
  CScratchDir dir_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace testsupport
