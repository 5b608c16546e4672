// SPDX-License-Identifier: Apache-2.0
// Whether files can be made in a folder, tried for real: permission bits
// tell nothing about a read-only file system or an access list.
#include "host/lib/folder_probe.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zodivev {

bool CanCreateIn(const std::string& dir, std::string* why, int* error) {
  std::string name = dir + "/.zodivev-check-XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) {
    if (why != nullptr) *why = std::strerror(errno);
    if (error != nullptr) *error = errno;
    return false;
  }
  close(fd);
  unlink(buf.data());
  return true;
}

}  // namespace zodivev
