// Reading and atomic, locked saving of INI files on Windows.
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/ini_file.h"
#include "platform/win32/win32_error.h"

namespace platform {
namespace {

// As on the other platforms: a writer holds the lock for milliseconds, so a
// longer wait means a stuck holder, and the write fails rather than hang the
// thread that handles alarms.
constexpr DWORD kLockWaitMs = 5000;

class CHandle {
 public:
  explicit CHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~CHandle() { Reset(); }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

bool Fail(std::string* error, int* errorCode, const std::string& what, const std::string& path,
          DWORD code) {
  if (error != nullptr) *error = "cannot " + what + " " + path + ": " + Win32Message(code);
  if (errorCode != nullptr) *errorCode = ErrnoFromWin32(code);
  return false;
}

bool FailErrno(std::string* error, int* errorCode, const std::string& what, const std::string& path,
               const char* why, int err) {
  if (error != nullptr) *error = "cannot " + what + " " + path + ": " + why;
  if (errorCode != nullptr) *errorCode = err;
  return false;
}

// A directory in the file's place opens as "access denied"; it is told as
// what it is.
bool IsDirectory(const char* path) {
  DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ReadAll(HANDLE h, std::string* out, DWORD* code) {
  out->clear();
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) {
    *code = ::GetLastError();
    return false;
  }
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      *code = ::GetLastError();
      return false;
    }
    if (n == 0) return true;
    out->append(buffer, n);
  }
}

bool WriteAll(HANDLE h, const std::string& data, DWORD* code) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = data.size() - done > 1u << 20 ? 1u << 20 : static_cast<DWORD>(data.size() - done);
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
      *code = ::GetLastError();
      return false;
    }
    done += n;
  }
  return true;
}

// Takes the whole file's exclusive lock, waiting at most kLockWaitMs.
bool LockExclusive(HANDLE h, DWORD* code) {
  DWORD waited = 0;
  for (DWORD pause = 1;; pause = pause < 20 ? pause * 2 : 20) {
    OVERLAPPED at{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &at))
      return true;
    DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      *code = e;
      return false;
    }
    if (waited >= kLockWaitMs) {
      *code = ERROR_TIMEOUT;
      return false;
    }
    ::Sleep(pause);
    waited += pause;
  }
}

bool SameFile(HANDLE a, const char* path) {
  CHandle b(::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!b.valid()) return false;
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  if (!::GetFileInformationByHandle(a, &x) || !::GetFileInformationByHandle(b.get(), &y))
    return false;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// Opens the file for writing and locks it. A writer before us may have
// replaced the file while we waited for the lock on the old one: then the
// path no longer names the locked file, and we start again.
bool OpenLocked(const char* path, CHandle* h, std::string* error, int* errorCode) {
  if (IsDirectory(path))
    return FailErrno(error, errorCode, "write", path, "it is a directory", EISDIR);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Sharing for delete lets the next save replace the file under the lock.
    h->Reset(::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h->valid()) return Fail(error, errorCode, "write", path, ::GetLastError());
    DWORD code = 0;
    if (!LockExclusive(h->get(), &code)) return Fail(error, errorCode, "lock", path, code);
    if (SameFile(h->get(), path)) return true;
  }
  return Fail(error, errorCode, "lock", path, ERROR_LOCK_VIOLATION);
}

}  // namespace

bool ReadIniFile(const char* path, bool create, std::string* text, std::string* error,
                 int* errorCode) {
  text->clear();
  if (IsDirectory(path))
    return FailErrno(error, errorCode, "read", path, "it is a directory", EISDIR);
  CHandle h(::CreateFileA(path, GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD code = ::GetLastError();
    bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return Fail(error, errorCode, create && !missing ? "create" : "open", path, code);
  }
  if (::GetFileType(h.get()) != FILE_TYPE_DISK)
    return FailErrno(error, errorCode, "read", path, "not a regular file", EINVAL);
  DWORD code = 0;
  if (!ReadAll(h.get(), text, &code)) return Fail(error, errorCode, "read", path, code);
  return true;
}

bool UpdateIniFile(const char* path, std::string_view section, std::string_view key,
                   std::string_view value, std::string* error, int* errorCode) {
  CHandle h;
  if (!OpenLocked(path, &h, error, errorCode)) return false;

  std::string before;
  DWORD code = 0;
  if (!ReadAll(h.get(), &before, &code)) return Fail(error, errorCode, "read", path, code);
  CIniText ini(before);
  if (!ini.Set(section, key, value)) {
    if (error != nullptr) {
      *error = std::string("cannot store [") + std::string(section) + "] " + std::string(key) +
               " in " + path + ": a section or key name that cannot stand in the file";
    }
    if (errorCode != nullptr) *errorCode = EINVAL;
    return false;
  }
  if (ini.Text() == before) return true;

  // We hold the lock, so no other writer uses the temporary name now: what
  // stands there is left over from a writer that died, and goes.
  std::string temp = std::string(path) + ".tmp";
  ::DeleteFileA(temp.c_str());
  DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) attributes = FILE_ATTRIBUTE_NORMAL;
  attributes &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                FILE_ATTRIBUTE_ARCHIVE;
  CHandle out(::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            attributes & ~FILE_ATTRIBUTE_READONLY, nullptr));
  if (!out.valid()) return Fail(error, errorCode, "create", temp, ::GetLastError());
  if (!WriteAll(out.get(), ini.Text(), &code) || !::FlushFileBuffers(out.get())) {
    if (code == 0) code = ::GetLastError();
    out.Reset();
    ::DeleteFileA(temp.c_str());
    return Fail(error, errorCode, "write", temp, code);
  }
  out.Reset();
  // ReplaceFile keeps the old file's attributes and access rights; where it
  // cannot (another file system), a write-through rename does the same job.
  if (!::ReplaceFileA(path, temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr) &&
      !::MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    code = ::GetLastError();
    ::DeleteFileA(temp.c_str());
    return Fail(error, errorCode, "replace", path, code);
  }
  return true;
}

}  // namespace platform
