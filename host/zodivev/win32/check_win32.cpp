// SPDX-License-Identifier: Apache-2.0
// The commissioning checks, the Windows part: the system's serial ports
// (\\.\COMn), command files found as CreateProcess finds them and run by
// cmd.exe, the module's named pipe.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/host/zodivev.h"
#include "host/zodivev/check.h"
#include "platform/platform.h"
#include "platform/win32/win32_error.h"

namespace zodivev {
namespace check {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";

std::string FullPath(const std::string& path) {
  char full[MAX_PATH * 4];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return n == 0 || n >= sizeof full ? path : std::string(full, n);
}

std::string FolderOf(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

std::string ProgramFolder() {
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return n == 0 || n >= sizeof path ? std::string() : FolderOf(std::string(path, n));
}

std::string SystemFolder(UINT(WINAPI* query)(LPSTR, UINT)) {
  char path[MAX_PATH + 1];
  UINT n = query(path, sizeof path);
  return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

// The folders CreateProcess searches for a program named without a folder,
// in its order: the program's own folder, the current directory, the 32-bit
// and the 16-bit system folder, the Windows folder, then PATH.
std::vector<std::string> SearchFolders() {
  std::vector<std::string> dirs{ProgramFolder(), "."};
  std::string windows = SystemFolder(GetWindowsDirectoryA);
  dirs.push_back(SystemFolder(GetSystemDirectoryA));
  if (!windows.empty()) dirs.push_back(windows + "\\System");
  dirs.push_back(windows);
  char path[32768];
  DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
  std::string list = n > 0 && n < sizeof path ? std::string(path, n) : std::string();
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t semicolon = list.find(';', pos);
    std::string dir =
        list.substr(pos, semicolon == std::string::npos ? std::string::npos : semicolon - pos);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    dirs.push_back(dir);
    if (semicolon == std::string::npos) break;
    pos = semicolon + 1;
  }
  return dirs;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool EnterWorkdir(const std::string& dir, std::string* workdir, std::string* why) {
  if (!SetCurrentDirectoryA(dir.c_str())) {
    *why = platform::Win32Message(GetLastError());
    return false;
  }
  char cwd[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
  *workdir = n > 0 && n < sizeof cwd ? std::string(cwd, n) : dir;
  return true;
}

void CheckUser(CReport*) {}

std::string ShownDevice(const std::string& device) {
  return device.compare(0, sizeof kDevicePrefix - 1, kDevicePrefix) == 0
             ? device.substr(sizeof kDevicePrefix - 1)
             : device;
}

std::string PortOrigin(bool mapped) {
  return mapped ? " (--port-map)" : " (a COMn name without --port-map is the system's port)";
}

const char kOpenedHow[] = "exclusively, binary, no flow control";

void NoteDeviceNames(CReport*, const std::string&) {}
void NoteDeviceHolders(CReport*, const std::string&) {}

// The file system ignores case: one LOG folder at most, shown as it is named.
void FindLogFolders(std::vector<std::string>* found, std::string* used) {
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA("LOG", &data);
  if (h == INVALID_HANDLE_VALUE) return;
  FindClose(h);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
  found->push_back(data.cFileName);
  *used = data.cFileName;
}

std::string MakeLogFolderHint(const std::string& workdir) { return "mkdir " + workdir + "\\LOG"; }

// The system's Windows directory, as a start without --windows-dir uses it.
std::string DefaultWindowsDir(const std::string&) {
  char dir[MAX_PATH * 4];
  platform::WindowsDirectory(dir, sizeof dir);
  return dir;
}

// The pipe is made as a start makes it, as the first instance of its name,
// and closed again.
void CheckPipe(CReport* r, const CCheckOptions& o, const std::string&, const std::string& module) {
  const std::string path = std::string(kPipePrefix) + module;
  if (!o.runDir.empty()) {
    r->Problem("--run-dir " + o.runDir + " has no use here: the pipe is " + path +
               ", and a start with --run-dir does not start; leave it out");
    return;
  }
  CPipeService service(module.c_str(), path.c_str());
  std::string error;
  if (service.Listen(&error))
    r->Ok("pipe " + path);
  else
    r->Problem(error);
}

const char kInterpreter[] = "cmd.exe";
const char kScriptKind[] = "batch file";
const char kWrapperExample[] = "\"C:\\path\\to\\program.exe\" %*";

// The first folder that has the name is the one run, a folder in its place
// too (CreateProcess then fails).
bool FindCommandFile(CReport* r, const std::string& name, std::string* file, bool* regular) {
  std::vector<std::string> dirs = SearchFolders();
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (dirs[i].empty()) continue;
    std::string candidate = dirs[i] + "\\" + name;
    DWORD attributes = GetFileAttributesA(candidate.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    *file = FullPath(candidate);
    *regular = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    std::string own = FullPath(".\\" + name);
    if (i == 0 && PathExists(own) && _stricmp(own.c_str(), file->c_str()) != 0)
      r->Note(*file + " in zodivev's folder is the one run, not " + own +
              ": the system looks in the program's folder first");
    return true;
  }
  return false;
}

std::string MissingCommandFile(const std::string& name, const std::string& missing,
                               const std::string&) {
  return "no " + name + " in the working directory, zodivev's folder, the system folders or " +
         "PATH: " + missing + "; write a batch file of that name in the working directory";
}

// cmd.exe has no syntax check of its own: only what is sure is told.
bool JudgeScript(CReport* r, const std::string& file, const std::string& missing,
                 const std::string& content) {
  if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
    r->Problem(file + " is empty: cmd.exe runs it and nothing is done, so " + missing);
    return true;
  }
  std::string firstLine = content.substr(0, content.find_first_of("\r\n"));
  if (firstLine.rfind("#!", 0) == 0) {
    r->Problem(file + " is a shell script (" + Shown(firstLine.c_str()) +
               "), but it is run by cmd.exe; rewrite it as a batch file");
    return true;
  }
  r->Note(file +
          ": cmd.exe has no syntax check, so its commands are not checked; run it once "
          "by hand");
  return false;
}

}  // namespace check
}  // namespace zodivev
