// SPDX-License-Identifier: Apache-2.0
#include "tests/support/loop_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace testsupport {

namespace {

// Runs `command` through the shell, its output into `log`; true when it
// succeeded.
bool Run(const std::string& command, const std::string& log) {
  return std::system((command + " > '" + log + "' 2>&1").c_str()) == 0;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

CLoopMount::CLoopMount(const std::string& features, const std::string& options) {
  if (geteuid() != 0) {
    error_ = "not root: mkfs.ext4 and mount -o loop need root";
    return;
  }
  dir_.MakeDir("LOG");
  const std::string image = dir_.File("ext4.img"), log = dir_.File("commands.txt");
  { std::ofstream(image, std::ios::binary).close(); }
  if (truncate(image.c_str(), 32 << 20) != 0) {
    error_ = "cannot size the image " + image;
    return;
  }
  const std::string mkfs = "mkfs.ext4 -q -F " + (features.empty() ? "" : "-O " + features + " ");
  if (!Run(mkfs + "'" + image + "'", log)) {
    error_ = "mkfs.ext4 failed: " + Contents(log);
    return;
  }
  const std::string mount =
      "mount -o loop" + (options.empty() ? "" : "," + options) + " '" + image + "' '" + path();
  if (!Run(mount + "'", log)) {
    error_ = "mount -o loop," + options + " failed: " + Contents(log);
    return;
  }
  mounted_ = true;
}

CLoopMount::~CLoopMount() {
  // A process of the test still in the folder leaves it busy: detached then,
  // it goes once the last one leaves, and the scratch folder with it.
  if (mounted_ && umount(path().c_str()) != 0) umount2(path().c_str(), MNT_DETACH);
}

}  // namespace testsupport
