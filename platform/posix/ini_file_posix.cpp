// SPDX-License-Identifier: Apache-2.0
// Reading and atomic, locked saving of INI files on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/ini_file.h"
#include "platform/posix/eintr.h"

namespace platform {
namespace {

// A writer holds the lock for one read, edit and save of a small file, i.e.
// milliseconds. Waiting this long means the holder is stuck (a stopped
// process): the write then fails instead of hanging the caller, which may be
// the thread that handles alarms.
constexpr int kLockWaitMs = 5000;

class CFd {
 public:
  explicit CFd(int fd = -1) : fd_(fd) {}
  ~CFd() { Reset(); }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // Don't retry close on EINTR: the descriptor is gone.
    fd_ = fd;
  }

 private:
  int fd_;
};

bool Fail(std::string* error, int* errorCode, const std::string& what, const std::string& path,
          int err) {
  if (error != nullptr) *error = "cannot " + what + " " + path + ": " + std::strerror(err);
  if (errorCode != nullptr) *errorCode = err;
  return false;
}

bool ReadAll(int fd, std::string* out, int* err) {
  out->clear();
  // Room for the whole file and the keys a start adds to it: a large file
  // is then never copied to grow.
  constexpr size_t kRoomForEdits = 64 * 1024;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out->reserve(static_cast<size_t>(st.st_size) + kRoomForEdits);
  char buffer[8192];
  for (off_t offset = 0;;) {
    ssize_t n = RetryOnEintr([&] { return ::pread(fd, buffer, sizeof buffer, offset); });
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

bool WriteAll(int fd, const std::string& data, int* err) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) {
      *err = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Takes an exclusive flock, waiting at most kLockWaitMs.
bool LockExclusive(int fd, int* err) {
  int waitedMs = 0;
  for (int sleepMs = 1;; sleepMs = sleepMs < 20 ? sleepMs * 2 : 20) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *err = errno;
      return false;
    }
    if (waitedMs >= kLockWaitMs) {
      *err = ETIMEDOUT;
      return false;
    }
    struct timespec pause = {0, sleepMs * 1000000L};
    ::nanosleep(&pause, nullptr);
    waitedMs += sleepMs;
  }
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a save must replace: a symbolic link stays a link to the file.
// Only a link at the name itself matters (a linked folder on the way leads
// the rename to the same folder), so the path is resolved only then.
std::string RealTarget(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) == 0 && !S_ISLNK(st.st_mode)) return path;
  char real[PATH_MAX];
  if (::realpath(path, real) != nullptr) return real;
  return path;
}

// Opens the file for writing and locks it. A writer before us may have
// renamed a new file into place while we waited for the lock on the old
// one: then the path no longer names the locked file, and we start again.
bool OpenLocked(const char* path, CFd* fd, struct stat* st, std::string* error, int* errorCode) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int raw =
        RetryOnEintr([&] { return ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666); });
    if (raw < 0) return Fail(error, errorCode, "write", path, errno);
    fd->Reset(raw);
    if (::fstat(raw, st) != 0) return Fail(error, errorCode, "examine", path, errno);
    if (!S_ISREG(st->st_mode)) {
      if (error != nullptr) *error = std::string("cannot write ") + path + ": not a regular file";
      if (errorCode != nullptr) *errorCode = EINVAL;
      return false;
    }
    int err = 0;
    if (!LockExclusive(raw, &err)) return Fail(error, errorCode, "lock", path, err);
    struct stat now {};
    if (::stat(path, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino) {
      *st = now;  // size and times as they are under the lock
      return true;
    }
  }
  return Fail(error, errorCode, "lock", path, EAGAIN);
}

}  // namespace

bool ReadIniFile(const char* path, bool create, std::string* text, std::string* error,
                 int* errorCode) {
  text->clear();
  // O_NONBLOCK: a FIFO in the file's place must not hang the open.
  int raw = RetryOnEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (raw < 0 && errno == ENOENT && create) {
    raw = RetryOnEintr(
        [&] { return ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666); });
    if (raw < 0) return Fail(error, errorCode, "create", path, errno);
  }
  if (raw < 0) return Fail(error, errorCode, "open", path, errno);
  CFd fd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0) return Fail(error, errorCode, "examine", path, errno);
  if (S_ISDIR(st.st_mode)) return Fail(error, errorCode, "read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = std::string("cannot read ") + path + ": not a regular file";
    if (errorCode != nullptr) *errorCode = EINVAL;
    return false;
  }
  int err = 0;
  if (!ReadAll(raw, text, &err)) return Fail(error, errorCode, "read", path, err);
  return true;
}

bool UpdateIniFile(const char* path, const std::vector<CIniEntry>& entries, std::string* error,
                   int* errorCode) {
  CFd fd;
  struct stat st {};
  if (!OpenLocked(path, &fd, &st, error, errorCode)) return false;

  std::string before;
  int err = 0;
  if (!ReadAll(fd.get(), &before, &err)) return Fail(error, errorCode, "read", path, err);
  // One copy of a large file at a time: the text is edited where it was read.
  CIniText ini(std::move(before));
  bool changed = false;
  if (!SetEntries(&ini, entries, path, &changed, error, errorCode)) return false;
  if (!changed) return true;

  // We hold the lock, so no other writer uses the temporary name now: what
  // stands there is left over from a writer that died, and goes.
  std::string target = RealTarget(path);
  std::string temp = target + ".tmp";
  auto createTemp = [&] {
    return RetryOnEintr([&] {
      return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
  };
  int raw = createTemp();
  if (raw < 0 && errno == EEXIST) {
    ::unlink(temp.c_str());
    raw = createTemp();
  }
  if (raw < 0) return Fail(error, errorCode, "create", temp, errno);
  CFd out(raw);
  auto abandon = [&](const char* what, int e) {
    out.Reset();
    ::unlink(temp.c_str());
    return Fail(error, errorCode, what, temp, e);
  };
  if (!WriteAll(raw, ini.Text(), &err)) return abandon("write", err);
  if (::fchmod(raw, st.st_mode & 07777) != 0) return abandon("set the mode of", errno);
  // Keeping the owner works only for root or the owner itself; otherwise the
  // new file belongs to us, which is what any editor's save does too.
  int ignored = ::fchown(raw, st.st_uid, st.st_gid);
  static_cast<void>(ignored);
  if (::fsync(raw) != 0) return abandon("write", errno);
  if (::close(out.Release()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return Fail(error, errorCode, "write", temp, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return Fail(error, errorCode, "replace", target, err);
  }
  // The rename itself is durable only once the folder is synced.
  CFd dir(::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

}  // namespace platform
