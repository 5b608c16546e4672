// SPDX-License-Identifier: Apache-2.0
// Reading and atomic, locked saving of INI files on Windows.
#include <windows.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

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

// The writers' lock: the whole of "<file>.lock", a hidden file beside the
// settings file that is never replaced. The file itself cannot carry the
// lock here: the system refuses to replace a file that another writer holds
// open, and replacing is what makes a save atomic.
bool LockFor(const std::string& path, CHandle* lock, std::string* error, int* errorCode) {
  std::string name = path + ".lock";
  lock->Reset(::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!lock->valid()) return Fail(error, errorCode, "lock", path, ::GetLastError());
  DWORD code = 0;
  if (!LockExclusive(lock->get(), &code)) return Fail(error, errorCode, "lock", path, code);
  return true;
}

// Reads the file as it is under the lock; a missing file reads as empty and
// is made by the save.
bool ReadCurrent(const char* path, std::string* text, std::string* error, int* errorCode) {
  text->clear();
  CHandle h(::CreateFileA(path, GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return true;
    return Fail(error, errorCode, "write", path, code);
  }
  DWORD code = 0;
  if (!ReadAll(h.get(), text, &code)) return Fail(error, errorCode, "read", path, code);
  return true;
}

// Moves the finished temporary file over the file. A reader that has the
// file open for the moment of its read makes the system refuse: such a read
// takes milliseconds, so the move is tried again for a while.
bool ReplaceWith(const std::string& temp, const char* path, DWORD* code) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    *code = ::GetLastError();
    bool busy = *code == ERROR_ACCESS_DENIED || *code == ERROR_SHARING_VIOLATION;
    if (!busy || attempt >= 200) return false;
    ::Sleep(5);
  }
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

bool UpdateIniFile(const char* path, const std::vector<CIniEntry>& entries, std::string* error,
                   int* errorCode) {
  if (IsDirectory(path))
    return FailErrno(error, errorCode, "write", path, "it is a directory", EISDIR);
  CHandle lock;
  if (!LockFor(path, &lock, error, errorCode)) return false;

  std::string before;
  if (!ReadCurrent(path, &before, error, errorCode)) return false;
  // One copy of a large file at a time: the text is edited where it was read.
  CIniText ini(std::move(before));
  bool changed = false;
  if (!SetEntries(&ini, entries, path, &changed, error, errorCode)) return false;
  DWORD existing = ::GetFileAttributesA(path);
  if (!changed && existing != INVALID_FILE_ATTRIBUTES) return true;

  // A read-only file is refused, as its owner asked (the system would refuse
  // to replace it anyway).
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0)
    return Fail(error, errorCode, "replace", path, ERROR_ACCESS_DENIED);
  // We hold the lock, so no other writer uses the temporary name now: what
  // stands there is left over from a writer that died, and goes.
  std::string temp = std::string(path) + ".tmp";
  ::SetFileAttributesA(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileA(temp.c_str());
  // The new file keeps the old one's hidden, system and archive marks.
  DWORD attributes = existing == INVALID_FILE_ATTRIBUTES ? 0 : existing;
  attributes &= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  CHandle out(
      ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr));
  if (!out.valid()) return Fail(error, errorCode, "create", temp, ::GetLastError());
  DWORD code = 0;
  if (!WriteAll(out.get(), ini.Text(), &code) || !::FlushFileBuffers(out.get())) {
    if (code == 0) code = ::GetLastError();
    out.Reset();
    ::DeleteFileA(temp.c_str());
    return Fail(error, errorCode, "write", temp, code);
  }
  out.Reset();
  if (!ReplaceWith(temp, path, &code)) {
    ::DeleteFileA(temp.c_str());
    return Fail(error, errorCode, "replace", path, code);
  }
  return true;
}

}  // namespace platform
