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
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

// Opens the (mapped) `path` for appending, as AppendFile does: `*fd`, or
// the error.
static int OpenForAppend(const char* mapped, bool create, int* fd) {
  int flags = kSafeOpen | O_APPEND | (create ? O_CREAT : 0);
  *fd = RetryOnEintr([&] { return ::open(mapped, flags, 0666); });
  if (*fd < 0) return errno;
  int error = CheckRegular(*fd);
  // A regular file never takes O_NONBLOCK's short writes: back to plain.
  if (error == 0) ::fcntl(*fd, F_SETFL, O_APPEND);
  if (error == 0) return 0;
  ::close(*fd);
  *fd = -1;
  return error;
}

int AppendFile(const char* path, const char* text, size_t size, bool create) {
  char mapped[1024];
  MapPath(path, mapped, sizeof mapped);
  int fd = -1;
  int error = OpenForAppend(mapped, create, &fd);
  if (error != 0) return error;
  error = WriteAll(fd, text, size);
  ::close(fd);
  return error;
}

CAppendFile::~CAppendFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

int CAppendFile::Append(const char* path, const char* text, size_t size, bool create) {
  char mapped[sizeof path_];
  MapPath(path, mapped, sizeof mapped);
  if (handle_ >= 0) {
    // The name must still lead to the file held: a day log removed or
    // replaced (by a site's clean-up, say) is not written on unseen.
    struct stat held, named;
    const bool same =
        std::strcmp(mapped, path_) == 0 && ::fstat(static_cast<int>(handle_), &held) == 0 &&
        ::lstat(mapped, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (!same) {
      ::close(static_cast<int>(handle_));
      handle_ = -1;
    }
  }
  if (handle_ < 0) {
    int fd = -1;
    int error = OpenForAppend(mapped, create, &fd);
    if (error != 0) return error;
    handle_ = fd;
    std::snprintf(path_, sizeof path_, "%s", mapped);
  }
  return WriteAll(static_cast<int>(handle_), text, size);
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

namespace {

// A file of no name in the folder `dir` (O_TMPFILE), or -1 with errno:
// EOPNOTSUPP where the file system has none, EISDIR or EINVAL where the
// kernel has none, ENOENT where a name could not be given to it later (no
// /proc to name its descriptor by).
int OpenNameless(int dir) {
  const char* named = std::getenv("ORVALDIX_NAMED_TEMPS");
  if (named != nullptr && std::strcmp(named, "1") == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static const bool procFds = ::access("/proc/self/fd", F_OK) == 0;
  if (!procFds) {
    errno = ENOENT;
    return -1;
  }
  // Not O_EXCL: that would forbid the link that names it.
  return RetryOnEintr([&] { return ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
}

// The next temporary name of this process: unique within it by the
// counter, among processes by the pid.
void NextTempName(char* temp) {
  static std::atomic<unsigned> counter{0};
  std::snprintf(temp, kTempNameSize, ".tmp-%ld-%u", static_cast<long>(::getpid()),
                counter.fetch_add(1));
}

// A new regular file under a temporary name of this process and call, or -1
// with errno (`temp` emptied). O_EXCL settles what the name leaves open
// (another machine on a shared folder, a name left behind by a crash or
// planted): such a name is skipped. O_EXCL also refuses whatever stands at
// the name, a link or a FIFO too, so what opens is always a new regular file
// of this call.
int OpenNamedTemp(int dir, char* temp) {
  constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 100; ++attempt) {
    NextTempName(temp);
    int fd = RetryOnEintr([&] { return ::openat(dir, temp, kNewFile, 0666); });
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  // Until a file is made, `temp` names what another writer may hold.
  temp[0] = '\0';
  return -1;
}

bool NoNamelessFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// What the folders' syncs of this process share, one per folder (its
// device and inode): the modules are threads of one host, and a sync that
// starts after a thread's links serves every thread that linked before it.
struct CSyncGroup {
  std::mutex lock;
  std::condition_variable done;
  uint64_t started = 0;   // the syncs begun so far
  uint64_t finished = 0;  // the last one ended; they end in the order they begin
  bool running = false;
  int error = 0;  // the result of `finished`
};

CSyncGroup& SyncGroupOf(const struct stat& folder) {
  // A host syncs a few folders in its life (LOG, and LOG again when it is
  // replaced): never freed, so that no thread still syncing at the
  // process's end meets a group destroyed under it.
  static std::mutex* lock = new std::mutex;
  static auto* groups = new std::map<std::pair<dev_t, ino_t>, std::unique_ptr<CSyncGroup>>;
  std::lock_guard<std::mutex> guard(*lock);
  auto& group = (*groups)[{folder.st_dev, folder.st_ino}];
  if (!group) group = std::make_unique<CSyncGroup>();
  return *group;
}

int SyncAlone(int fd) {
  return RetryOnEintr([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

// ---- One journal commit for an event's data and names ----------------------
//
// Where the folder's sync after the links is a journal commit of ext4
// (data=ordered or data=journal, barriers on, commit records written
// synchronously, the journal on the same device), a new file's data need not
// be synced on its own before its name is given: written out to the device
// and its blocks allocated is enough, and the one commit of the folder's sync
// makes data, allocation and name durable together. Why that keeps "no name
// on disk without its whole data":
//  - sync_file_range with WAIT_BEFORE, WRITE and WAIT_AFTER together writes
//    every dirty page and waits for it (since Linux 5.2 as WB_SYNC_ALL; before,
//    pages could be skipped). The writeback allocates the delayed blocks and
//    sets the size on disk in a handle of the running transaction; where the
//    blocks were allocated unwritten (dioread_nolock), the pages stay under
//    writeback until their extents are made written, again in a handle. So
//    when it returns, the data's writes have completed at the device (maybe
//    only in its volatile cache) and every change to the inode that maps
//    them is in a transaction that began no later than the link's.
//  - linkat comes after that, so the name is in that transaction or a later
//    one; jbd2 commits them in order, and a committed later one implies every
//    earlier one committed.
//  - The folder's fsync forces a commit of the transaction that holds the
//    name (ext4 commits the running transaction for a folder's fsync) and
//    waits for it. Its commit record goes out with REQ_PREFLUSH | REQ_FUA
//    (JBD2_BARRIER without the async-commit feature): the flush puts every
//    write completed before it on stable storage, the data among them,
//    before the commit record, which holds the name, can be.
//  - Until that record is on disk, the file has no name after a crash: a
//    file without a name is on the orphan list from its creation and is
//    freed at the next mount; a temporary name is the only one it can have.
//  - data=journal: the data is itself in the journal, in the transaction of
//    the write, no later than the link's; the argument above holds.
// Not here, so today's sync of the data before the link stays: no journal
// (nothing orders data and names), data=writeback, nobarrier (no flush at
// all), journal_async_commit (the commit record is not preceded by a flush),
// an external journal (the flush would go to the journal's device, not the
// data's), other file systems (xfs, btrfs, tmpfs, network folders...), and
// whatever cannot be read for certain (no /proc or /sys, an older kernel).
// What is decided never changes while a file system is mounted: ext4 refuses
// to change data=, the journal's checksums or its place on a remount, and a
// remount to nobarrier takes the flush from the data's own sync as well.

// Linux `major`.`minor` or later.
bool KernelAtLeast(int major, int minor) {
  struct utsname name;
  if (::uname(&name) != 0) return false;
  int hasMajor = 0, hasMinor = 0;
  if (std::sscanf(name.release, "%d.%d", &hasMajor, &hasMinor) != 2) return false;
  return hasMajor > major || (hasMajor == major && hasMinor >= minor);
}

// The kernel's name of the block device `dev` ("sda1", "loop0", "dm-0"),
// as /proc/fs/ext4 and /proc/fs/jbd2 name it; empty when unknown.
std::string BlockDeviceName(dev_t dev) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", ::major(dev), ::minor(dev));
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

// Whether ext4 on the block device `device` journals as the comment above
// needs: its journal inside the file system (jbd2 names that one after the
// device and the journal's inode, 8), data=ordered or data=journal,
// barriers on and no asynchronous commits, as the mounted options say.
bool Ext4CommitCarriesData(const std::string& device) {
  struct stat journal;
  if (device.empty() || ::stat(("/proc/fs/jbd2/" + device + "-8").c_str(), &journal) != 0)
    return false;
  std::ifstream in("/proc/fs/ext4/" + device + "/options");
  bool dataMode = false, barrier = false, asyncCommit = false;
  for (std::string option; std::getline(in, option);) {
    dataMode = dataMode || option == "data=ordered" || option == "data=journal";
    barrier = barrier || option == "barrier";
    asyncCommit = asyncCommit || option == "journal_async_commit";
  }
  return dataMode && barrier && !asyncCommit;
}

// Whether the data of the file `fd` may go with its name's journal commit
// (the comment above), decided once per mounted file system.
bool CommitsWithNames(int fd) {
  constexpr decltype(statfs::f_type) kExt4Magic = 0xEF53;  // ext2, ext3 and ext4 alike
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != kExt4Magic) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  static const bool recentKernel = KernelAtLeast(5, 2);
  if (!recentKernel) return false;
  // A device's number may come back with another file system on it (a loop
  // device set up again): the file system's id is part of the key.
  int fsid[2];
  static_assert(sizeof fsid == sizeof fs.f_fsid);
  std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
  using Key = std::pair<dev_t, std::pair<int, int>>;
  static std::mutex* lock = new std::mutex;
  static auto* decided = new std::map<Key, bool>;
  const Key key{st.st_dev, {fsid[0], fsid[1]}};
  {
    std::lock_guard<std::mutex> guard(*lock);
    auto it = decided->find(key);
    if (it != decided->end()) return it->second;
  }
  const bool carries = Ext4CommitCarriesData(BlockDeviceName(st.st_dev));
  std::lock_guard<std::mutex> guard(*lock);
  return decided->emplace(key, carries).first->second;
}

}  // namespace

int CFolder::WriteNew(const char* text, size_t size, CNewFile* file) {
  file->handle = -1;
  file->temp[0] = '\0';
  if (handle_ < 0) return error_;
  int dir = static_cast<int>(handle_);
  int fd = OpenNameless(dir);
  if (fd < 0 && NoNamelessFiles(errno)) fd = OpenNamedTemp(dir, file->temp);
  if (fd < 0) return errno;
  int error = WriteAll(fd, text, size);
  // Its writeback starts now, beside the event's other file: the waits of
  // Settle then overlap instead of queueing one behind the other.
  if (error == 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (error != 0) {
    ::close(fd);
    if (file->temp[0] != '\0') ::unlinkat(dir, file->temp, 0);
    file->temp[0] = '\0';
    return error;
  }
  file->handle = fd;
  return 0;
}

int CFolder::Settle(CNewFile* file) {
  if (file->handle < 0) return EBADF;
  const int fd = static_cast<int>(file->handle);
  if (CommitsWithNames(fd)) {
    // Written out and its blocks allocated, no cache flush and no commit:
    // the folder's sync after the links makes it durable with the names.
    constexpr unsigned kWriteAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    return RetryOnEintr([&] { return ::sync_file_range(fd, 0, 0, kWriteAndWait); }) == 0 ? 0
                                                                                         : errno;
  }
  // The data reaches the disk before any name of it can be seen; the name
  // itself is the folder's sync.
  return RetryOnEintr([&] { return ::fdatasync(fd); }) == 0 ? 0 : errno;
}

// A nameless file takes its name through its descriptor's entry in /proc;
// without /proc, AT_EMPTY_PATH (which needs a privilege) is tried.
static int LinkNameless(int fd, int dir, const char* to) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int result = RetryOnEintr([&] { return ::linkat(AT_FDCWD, self, dir, to, AT_SYMLINK_FOLLOW); });
  if (result != 0 && errno == ENOENT)
    result = RetryOnEintr([&] { return ::linkat(fd, "", dir, to, AT_EMPTY_PATH); });
  if (result == 0) return 0;
  return errno == EEXIST ? kNameTaken : errno;
}

int CFolder::LinkNew(CNewFile* file, const char* to) {
  if (handle_ < 0) return error_;
  int dir = static_cast<int>(handle_);
  if (file->temp[0] == '\0') return LinkNameless(static_cast<int>(file->handle), dir, to);
  const char* from = file->temp;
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

void CFolder::Unname(CNewFile* file, const char* name) {
  if (handle_ < 0) return;
  int dir = static_cast<int>(handle_);
  if (file->temp[0] == '\0') {
    // A file made without a name cannot be linked again once its last
    // name is gone: it keeps one, a temporary name, from now on.
    for (int attempt = 0; attempt < 100; ++attempt) {
      NextTempName(file->temp);
      if (::renameat2(dir, name, dir, file->temp, RENAME_NOREPLACE) == 0) return;
      if (errno != EEXIST) break;
    }
    file->temp[0] = '\0';  // its next link fails, and the event says why
  } else if (!Has(file->temp)) {
    // A temporary file that was moved, not linked, gets its name back.
    ::renameat2(dir, name, dir, file->temp, RENAME_NOREPLACE);
    return;
  }
  ::unlinkat(dir, name, 0);
}

void CFolder::Close(CNewFile* file) {
  if (file->handle >= 0) ::close(static_cast<int>(file->handle));
  file->handle = -1;
  if (file->temp[0] != '\0') Remove(file->temp);
  file->temp[0] = '\0';
}

void CFolder::Remove(const char* name) {
  if (handle_ >= 0) ::unlinkat(static_cast<int>(handle_), name, 0);
}

int CFolder::Sync() {
  if (handle_ < 0) return error_;
  const int fd = static_cast<int>(handle_);
  struct stat st;
  if (::fstat(fd, &st) != 0) return SyncAlone(fd);
  CSyncGroup& group = SyncGroupOf(st);
  std::unique_lock<std::mutex> guard(group.lock);
  // A sync running now may have begun before this thread's links: only one
  // that begins from now on counts.
  const uint64_t needed = group.started + 1;
  while (group.finished < needed) {
    if (group.running) {
      group.done.wait(guard);
      continue;
    }
    const uint64_t mine = ++group.started;
    group.running = true;
    guard.unlock();
    const int error = SyncAlone(fd);
    guard.lock();
    group.running = false;
    group.finished = mine;
    group.error = error;
    group.done.notify_all();
  }
  return group.error;
}

bool DataCommitsWithNames(const char* folder) {
  const int fd =
      RetryOnEintr([&] { return ::open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return false;
  const bool with = CommitsWithNames(fd);
  ::close(fd);
  return with;
}

}  // namespace platform
