// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace relay {

namespace {

// The file's time to the nanosecond and its size: the plug-in writes each
// event file once, as a new file, so a later event of the same name (a clock
// set back) differs in its time. Not the inode: a site copied to another
// disk with its times kept (cp -a, rsync -a) keeps its events' identities.
std::string Identity(const struct stat& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%09ld:%lld", (long long)st.st_mtim.tv_sec,
                (long)st.st_mtim.tv_nsec, (long long)st.st_size);
  return buf;
}

std::string FileKind(unsigned mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file that can be read";
}

}  // namespace

CFileRead ReadRegularFile(const std::string& path) {
  CFileRead out;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    out.error = errno;
    return out;
  }
  int fd = S_ISREG(st.st_mode) ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  out.error = fd < 0 && S_ISREG(st.st_mode) ? errno : 0;
  if (fd >= 0 && fstat(fd, &st) != 0) st.st_mode = 0;
  if (!S_ISREG(st.st_mode)) {
    out.notRegular = FileKind(st.st_mode);
  } else if (fd >= 0) {
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
    out.error = n < 0 ? errno : 0;
    out.mtime = st.st_mtime;
    out.identity = Identity(st);
  }
  if (fd >= 0) close(fd);
  return out;
}

std::string FileIdentity(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return Identity(st);
}

}  // namespace relay
