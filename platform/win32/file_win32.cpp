// SPDX-License-Identifier: Apache-2.0
// Files and paths: the file system ignores case and takes '\' as written, so
// a path is used as it is.
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_error.h"

namespace platform {

void MapPath(const char* path, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s", path != nullptr ? path : "");
}

// The system's file names ignore case already: nothing to match.
void MapFileName(const char* path, char* out, size_t size, int* others) {
  if (others != nullptr) *others = 0;
  MapPath(path, out, size);
}

// ---- Files in a shared folder ----------------------------------------------

namespace {

// The text with each LF as CR LF, as a text-mode stream writes it.
std::string TextMode(const char* text, size_t size) {
  std::string out;
  out.reserve(size + size / 8);
  for (size_t i = 0; i < size; ++i) {
    if (text[i] == '\n') out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

DWORD WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(bytes.size() - done);
    if (!::WriteFile(file, bytes.data() + done, chunk, &n, nullptr)) return ::GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    done += n;
  }
  return 0;
}

// 0 when the handle is a plain file on a disk: not a device ("LOG\CON" is
// the console), not a pipe, not a folder or a link opened as itself.
DWORD CheckRegular(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return ERROR_BAD_FILE_TYPE;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return ::GetLastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_DIRECTORY;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_BAD_FILE_TYPE;
  return 0;
}

std::string Join(const char* folder, const char* name) { return std::string(folder) + "\\" + name; }

}  // namespace

int MakeFolder(const char* path) {
  char mapped[1024];
  MapPath(path, mapped, sizeof mapped);
  // Windows cannot sync a folder: the name is as durable as its file system
  // makes it.
  if (::CreateDirectoryA(mapped, nullptr) != 0) return 0;
  DWORD error = ::GetLastError();
  return error == ERROR_ALREADY_EXISTS ? kNameTaken : static_cast<int>(error);
}

void ErrorText(int error, char* out, size_t size) {
  if (size == 0) return;
  std::snprintf(out, size, "%s", Win32Message(static_cast<unsigned long>(error)).c_str());
}

int AppendFile(const char* path, const char* text, size_t size, bool create) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link as itself, which the
  // check below then refuses: nothing is written through it.
  HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              create ? OPEN_ALWAYS : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
  DWORD error = CheckRegular(file);
  if (error == 0) error = WriteAll(file, TextMode(text, size));
  ::CloseHandle(file);
  return static_cast<int>(error);
}

// A handle held open would keep the site from removing or renaming the day
// log while the host runs (Windows refuses both on an open file): each line
// opens it again.
CAppendFile::~CAppendFile() = default;

int CAppendFile::Append(const char* path, const char* text, size_t size, bool create) {
  return AppendFile(path, text, size, create);
}

CFolder::CFolder(const char* path) {
  MapPath(path, path_, sizeof path_);
  size_t n = std::strlen(path_);
  while (n > 1 && (path_[n - 1] == '\\' || path_[n - 1] == '/')) path_[--n] = '\0';
  DWORD attributes = ::GetFileAttributesA(path_);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    error_ = static_cast<int>(::GetLastError());
  else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    error_ = ERROR_DIRECTORY;
  else
    handle_ = 0;  // no handle is held: the names are used with the path
}

CFolder::~CFolder() = default;

bool CFolder::Has(const char* name) const {
  if (handle_ < 0) return false;
  // A link is seen as itself (GetFileAttributes does not follow it).
  return ::GetFileAttributesA(Join(path_, name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int CFolder::WriteNew(const char* text, size_t size, CNewFile* out) {
  out->handle = -1;
  out->temp[0] = '\0';
  if (handle_ < 0) return error_;
  char* temp = out->temp;
  // A name of its own for every write: a file that Windows cannot delete at
  // once (a reader such as a batch file or a virus scanner still has it
  // open, so it stays "delete pending" under its name) never stands in the
  // way of the next write, and two writers never share one.
  static std::atomic<unsigned> counter{0};
  HANDLE file = INVALID_HANDLE_VALUE;
  // Until a file is made, `temp` names what another writer may hold: on a
  // failure it is emptied, since the caller removes the name it is given.
  auto fail = [temp](DWORD error) {
    temp[0] = '\0';
    return static_cast<int>(error);
  };
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    std::snprintf(temp, kTempNameSize, ".tmp-%lu-%u", ::GetCurrentProcessId(),
                  counter.fetch_add(1));
    // CREATE_NEW never opens what is there: not a planted file, link or
    // device. The handle is not inheritable (no security attributes).
    file = ::CreateFileA(Join(path_, temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return fail(error);
    }
  }
  if (file == INVALID_HANDLE_VALUE) return fail(ERROR_FILE_EXISTS);
  DWORD error = CheckRegular(file);
  if (error == 0) error = WriteAll(file, TextMode(text, size));
  // The data reaches the disk before any name of it can be seen. The file
  // is closed at once: a hard link to a file open without sharing is
  // refused.
  if (error == 0 && !::FlushFileBuffers(file)) error = ::GetLastError();
  ::CloseHandle(file);
  if (error != 0) {
    ::DeleteFileA(Join(path_, temp).c_str());
    return fail(error);
  }
  return 0;
}

// WriteNew flushed the file already.
int CFolder::Settle(CNewFile*) { return 0; }

int CFolder::LinkNew(CNewFile* file, const char* to) {
  if (handle_ < 0) return error_;
  std::string source = Join(path_, file->temp), target = Join(path_, to);
  if (::CreateHardLinkA(target.c_str(), source.c_str(), nullptr)) return 0;
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return kNameTaken;
  if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION)
    return static_cast<int>(error);
  // No hard links here (FAT): a move without MOVEFILE_REPLACE_EXISTING,
  // which refuses an existing name.
  if (::MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return kNameTaken;
  return static_cast<int>(error);
}

void CFolder::Unname(CNewFile* file, const char* name) {
  if (handle_ < 0) return;
  // A file that was moved, not linked, gets its temporary name back.
  if (!Has(file->temp)) {
    ::MoveFileExA(Join(path_, name).c_str(), Join(path_, file->temp).c_str(),
                  MOVEFILE_WRITE_THROUGH);
    return;
  }
  Remove(name);
}

void CFolder::Close(CNewFile* file) {
  if (file->temp[0] != '\0') Remove(file->temp);
  file->temp[0] = '\0';
}

void CFolder::Remove(const char* name) {
  if (handle_ >= 0) ::DeleteFileA(Join(path_, name).c_str());
}

// Windows offers no way to sync a folder's entries from an ordinary program
// (FlushFileBuffers on a folder is refused; only a whole volume, opened by
// an administrator, can be flushed). The names are as durable as the file
// system's own journal of its metadata makes them.
int CFolder::Sync() { return handle_ < 0 ? error_ : 0; }

}  // namespace platform
