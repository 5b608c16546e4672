// SPDX-License-Identifier: Apache-2.0
// A listening Unix domain socket at a path of the run folder, made with its
// final mode from the start, replacing only a dead host's file.
#include "host/lib/posix/unix_listener_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zodivev {
namespace unixsocket {
namespace {

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Binds `fd` with the umask `mask`, so that the socket file never exists
// with a looser mode, not even for a moment. Returns errno, 0 when bound.
// The umask is the process's: the host calls this before the modules'
// workers exist.
int BindMasked(int fd, const sockaddr_un& address, mode_t mask) {
  mode_t old = umask(mask);
  int r = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int error = r == 0 ? 0 : errno;
  umask(old);
  return error;
}

// Whether a host listens on the socket file at `address`: 1 yes, 0 no (a
// dead host's file), -1 cannot tell (errno in *error).
int ProbeLive(const sockaddr_un& address, int* error) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    *error = errno;
    return -1;
  }
  int r = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int e = r == 0 ? 0 : errno;
  close(probe);
  if (r == 0 || e == EAGAIN || e == EINPROGRESS) return 1;  // EAGAIN: its backlog is full
  if (e == ECONNREFUSED) return 0;
  *error = e;
  return -1;
}

// Binds, and when the path is taken, replaces a dead host's file; false with
// fault in *fault.
bool BindReplacing(int fd, const sockaddr_un& address, mode_t mask, CListenFault* fault) {
  const char* path = address.sun_path;
  int e = BindMasked(fd, address, mask);
  if (e == EADDRINUSE) {
    struct stat st {};
    if (lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
      fault->kind = CListenFault::kNotASocket;
      return false;
    }
    int probeError = 0;
    int live = ProbeLive(address, &probeError);
    if (live != 0) {
      fault->kind = live == 1 ? CListenFault::kServed : CListenFault::kCannotProbe;
      fault->error = probeError;
      return false;
    }
    // The file of a host that ended without removing it: nobody listens.
    if (unlink(path) != 0 && errno != ENOENT) {
      fault->kind = CListenFault::kCannotRemove;
      fault->error = errno;
      return false;
    }
    e = BindMasked(fd, address, mask);
  }
  if (e == 0) return true;
  fault->kind = CListenFault::kCannotBind;
  fault->error = e;
  return false;
}

}  // namespace

bool CListener::Listen(const std::string& path, const CSocketFile& file, CListenFault* fault) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    fault->kind = CListenFault::kPathTooLong;
    fault->limit = sizeof address.sun_path - 1;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (file.nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) {
    fault->kind = CListenFault::kNoSocket;
    fault->error = errno;
    return false;
  }
  // Two hosts starting at once on one run folder take turns here, so that
  // neither removes the socket the other has just made.
  int dirFd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) flock(dirFd, LOCK_EX);
  auto fail = [&] {
    close(fd);
    if (dirFd >= 0) close(dirFd);
    return false;
  };
  if (!BindReplacing(fd, address, file.umask, fault)) return fail();
  if (file.serviceGroup && chown(path.c_str(), static_cast<uid_t>(-1), getegid()) != 0) {
    // Not ours to give: the folder's group stays, with the same mode.
  }
  chmod(path.c_str(), file.mode);
  path_ = path;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
    bound_ = true;
  }
  if (listen(fd, file.backlog) != 0) {
    fault->kind = CListenFault::kCannotListen;
    fault->error = errno;
    unlink(path.c_str());
    bound_ = false;
    return fail();
  }
  if (dirFd >= 0) close(dirFd);
  fd_ = fd;
  return true;
}

void CListener::RemoveFile() {
  if (!bound_) return;
  // Only our own file: never one that somebody put there since.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
    unlink(path_.c_str());
  bound_ = false;
}

void CListener::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  RemoveFile();
}

}  // namespace unixsocket
}  // namespace zodivev
