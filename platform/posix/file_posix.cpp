// SPDX-License-Identifier: Apache-2.0
// Files and paths: '/' separators and file names matched without regard to
// case, as the file system of Windows does; and the files of a
// folder that others write to, made with openat/linkat on the folder's
// descriptor so that nothing at a file's name is ever followed or opened.
#include "platform/posix/file_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/eintr.h"

namespace platform {

namespace {
// The entry of `dir` whose name equals `name` without regard to case, or
// `name` itself when there is none (or it exists as written). Of several
// entries spelt otherwise, the first in byte order, so that the choice does
// not hang on the order of the folder. With `others`, the folder is read
// also when the name exists as written, and `others` gets the number of
// entries passed over.
std::string MatchComponent(const std::string& dir, const std::string& name, int* others = nullptr) {
  if (others != nullptr) *others = 0;
  if (name.empty() || name == "." || name == "..") return name;
  std::string probe = dir.empty() ? name : dir + "/" + name;
  bool exact = access(probe.c_str(), F_OK) == 0;
  if (exact && others == nullptr) return name;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return name;
  std::string found;
  int matches = 0;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) != 0) continue;
    ++matches;
    if (found.empty() || std::strcmp(e->d_name, found.c_str()) < 0) found = e->d_name;
  }
  closedir(d);
  if (exact) found = name;
  if (others != nullptr && matches > 1) *others = matches - 1;
  return found.empty() ? name : found;
}
}  // namespace

// MapPath, and with `matchName` the file name too.
static void MapPathComponents(const char* path, char* out, size_t size, bool matchName) {
  if (size == 0) return;
  std::string in(path ? path : "");
  for (char& c : in)
    if (c == '\\') c = '/';
  std::string result;
  size_t pos = 0;
  if (!in.empty() && in[0] == '/') {
    // An absolute path is taken as written: case matching is for the
    // relative names the plug-in builds.
    std::snprintf(out, size, "%s", in.c_str());
    return;
  }
  while (pos <= in.size()) {
    size_t slash = in.find('/', pos);
    std::string comp = in.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    std::string dir = result.empty() ? result : result.substr(0, result.size() - 1);
    if (slash == std::string::npos) {
      // Event files keep their name as written: matching it would read the
      // whole folder for every new name, and LOG only grows.
      result += matchName ? MatchComponent(dir, comp) : comp;
      break;
    }
    result += MatchComponent(dir, comp);
    result += '/';
    pos = slash + 1;
  }
  std::snprintf(out, size, "%s", result.c_str());
}

void MapPath(const char* path, char* out, size_t size) {
  MapPathComponents(path, out, size, false);
}

void MapPathAndName(const char* path, char* out, size_t size) {
  MapPathComponents(path, out, size, true);
}

void MapFileName(const char* path, char* out, size_t size, int* others) {
  if (others != nullptr) *others = 0;
  if (size == 0) return;
  std::string in(path ? path : "");
  size_t cut = in.find_last_of("/\\");
  std::string dir = cut == std::string::npos ? "" : in.substr(0, cut);
  std::string name = cut == std::string::npos ? in : in.substr(cut + 1);
  char mapped[4096] = "";
  if (!dir.empty()) MapPath((dir + "/").c_str(), mapped, sizeof mapped);
  std::string folder = mapped;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!dir.empty() && folder.empty()) folder = "/";
  std::string file = MatchComponent(folder, name, others);
  std::string result = folder.empty() ? file : folder == "/" ? "/" + file : folder + "/" + file;
  std::snprintf(out, size, "%s", result.c_str());
}

bool FileExists(const char* path) {
  char mapped[1024];
  MapPath(path, mapped, sizeof mapped);
  return access(mapped, F_OK) == 0;
}

// ---- Files in a shared folder ----------------------------------------------

namespace {

// O_NOFOLLOW: a symbolic link at the name is refused, never written through.
// O_NONBLOCK: a FIFO or device at the name cannot hold the caller in open().
constexpr int kSafeOpen = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Writes all of `size` bytes; 0 or the errno value.
int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data, size); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// 0 when `fd` is a regular file, else why not.
int CheckRegular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

}  // namespace

void ErrorText(int error, char* out, size_t size) {
  if (size == 0) return;
  char buffer[256];
  // The GNU strerror_r returns its text, which may not be `buffer`.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  std::snprintf(out, size, "%s", text);
}

int MakeFolder(const char* path) {
  char mapped[1024];
  MapPath(path, mapped, sizeof mapped);
  if (::mkdir(mapped, 0777) != 0) return errno == EEXIST ? kNameTaken : errno;
  // The new name in its parent reaches the disk before files are made in it
  // and acknowledged.
  std::string parent(mapped);
  size_t slash = parent.find_last_of('/');
  parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
  int fd = RetryOnEintr(
      [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return 0;  // made; only the parent's sync could not be had
  int error = RetryOnEintr([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
  ::close(fd);
  return error == EINVAL ? 0 : error;  // a file system without folder syncs
}

int AppendFile(const char* path, const char* text, size_t size, bool create) {
  char mapped[1024];
  MapPath(path, mapped, sizeof mapped);
  int flags = kSafeOpen | O_APPEND | (create ? O_CREAT : 0);
  int fd = RetryOnEintr([&] { return ::open(mapped, flags, 0666); });
  if (fd < 0) return errno;
  int error = CheckRegular(fd);
  if (error == 0) {
    // A regular file never takes O_NONBLOCK's short writes: back to plain.
    ::fcntl(fd, F_SETFL, O_APPEND);
    error = WriteAll(fd, text, size);
  }
  ::close(fd);
  return error;
}

CFolder::CFolder(const char* path) {
  // The separator at the end makes MapPath match the folder's own name too.
  std::string dir = std::string(path != nullptr ? path : "") + "/";
  MapPath(dir.c_str(), path_, sizeof path_);
  size_t n = std::strlen(path_);
  while (n > 1 && path_[n - 1] == '/') path_[--n] = '\0';
  // The folder itself may be a link (a site's choice); O_DIRECTORY makes
  // anything else an error. Opened for reading: fsync needs a descriptor.
  int fd =
      RetryOnEintr([&] { return ::open(path_, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    error_ = errno;
    return;
  }
  handle_ = fd;
}

CFolder::~CFolder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool CFolder::Has(const char* name) const {
  if (handle_ < 0) return false;
  struct stat st;
  // Only an entry that is there counts as taken: an error of another kind
  // lets the write that follows say what is wrong instead of searching on.
  return ::fstatat(static_cast<int>(handle_), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int CFolder::WriteTemp(const char* text, size_t size, char* temp) {
  if (handle_ < 0) return error_;
  int dir = static_cast<int>(handle_);
  // Unique within the process by the counter, among processes by the pid;
  // O_EXCL settles the rest (another machine on a shared folder, a name
  // left behind by a crash or planted): such a name is skipped. O_EXCL also
  // refuses whatever stands at the name, a link or a FIFO too, so what
  // opens is always a new regular file of this call: no check of its kind,
  // and no O_NONBLOCK to take back.
  static std::atomic<unsigned> counter{0};
  constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  // Until a file is made, `temp` names what another writer may hold: on a
  // failure it is emptied, since the caller removes the name it is given.
  auto fail = [temp](int error) {
    temp[0] = '\0';
    return error;
  };
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::snprintf(temp, kTempNameSize, ".tmp-%ld-%u", static_cast<long>(::getpid()),
                  counter.fetch_add(1));
    fd = RetryOnEintr([&] { return ::openat(dir, temp, kNewFile, 0666); });
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);
  int error = WriteAll(fd, text, size);
  // The data reaches the disk before any name of it can be seen.
  if (error == 0 && RetryOnEintr([&] { return ::fsync(fd); }) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    ::unlinkat(dir, temp, 0);
    return fail(error);
  }
  return 0;
}

int CFolder::LinkNew(const char* from, const char* to) {
  if (handle_ < 0) return error_;
  int dir = static_cast<int>(handle_);
  if (RetryOnEintr([&] { return ::linkat(dir, from, dir, to, 0); }) == 0) return 0;
  if (errno == EEXIST) return kNameTaken;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return errno;
  // No hard links here (FAT, some network folders): a rename that refuses
  // an existing name.
  if (RetryOnEintr([&] { return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE); }) == 0)
    return 0;
  if (errno == EEXIST) return kNameTaken;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Without RENAME_NOREPLACE: look, then rename (a race left to such folders).
  if (Has(to)) return kNameTaken;
  return RetryOnEintr([&] { return ::renameat(dir, from, dir, to); }) == 0 ? 0 : errno;
}

void CFolder::Remove(const char* name) {
  if (handle_ >= 0) ::unlinkat(static_cast<int>(handle_), name, 0);
}

int CFolder::Sync() {
  if (handle_ < 0) return error_;
  return RetryOnEintr([&] { return ::fsync(static_cast<int>(handle_)); }) == 0 ? 0 : errno;
}

}  // namespace platform
