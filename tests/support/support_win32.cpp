// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the tests on Windows: scratch folders, child processes
// with CreateProcess, processes by id, and the test program as its own helper
// child. There are no pseudo-terminals here: a CPtyPair cannot be made, and
// the tests that need one run in the POSIX build.
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace testsupport {

CScratchDir::CScratchDir() {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p =
        base / ("orvaldix-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(GetTickCount()));
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder in " + base.string());
}

CScratchDir::~CScratchDir() {
  if (std::getenv("KEEP_SCRATCH") != nullptr) return;
  std::error_code ec;
  // A child that has just ended (or was let go and is ending) may still hold
  // the folder as its working directory, which keeps it from being removed
  // for a moment: the removal is tried again for a while.
  const int64_t deadline = NowMs() + 60000;
  for (;;) {
    // Read-only files (a test's own) would stop the removal.
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
      SetFileAttributesA(e.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove_all(path_, ec);
    if (!std::filesystem::exists(path_, ec) || NowMs() >= deadline) break;
    Sleep(20);
  }
}

void CScratchDir::Write(const std::string& name, const std::string& content, int mode) const {
  std::string p = File(name);
  SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // Only the owner's write bit has a counterpart here: read-only.
  if ((mode & 0200) == 0) SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_READONLY);
}

bool CScratchDir::Exists(const std::string& name) const {
  return GetFileAttributesA(File(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void CScratchDir::MakeDir(const std::string& name) const {
  CreateDirectoryA(File(name).c_str(), nullptr);
}

std::vector<std::string> CScratchDir::List(const std::string& sub) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? path_ : File(sub), ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

CPtyPair::CPtyPair() { throw std::runtime_error("no pseudo-terminals on Windows"); }
CPtyPair::~CPtyPair() = default;
void CPtyPair::HoldSlave() {}
void CPtyPair::Close() {}
void CPtyPair::Write(const std::string&) const {}
void CPtyPair::Write(const std::vector<uint8_t>&) const {}
std::string CPtyPair::ReadFor(int, size_t) const { return ""; }
std::string CPtyPair::ReadExactly(size_t, int) const { return ""; }

namespace {

// One word of a command line as the C runtime splits it again: quoted when
// it holds blanks or quotes, backslashes doubled before a quote.
std::string Quote(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// The environment block of the child: this process's, with `extra` set.
std::vector<char> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<char> block;
  char* own = GetEnvironmentStringsA();
  for (const char* p = own; *p != '\0'; p += std::strlen(p) + 1) {
    std::string kv = p;
    std::string key = kv.substr(0, kv.find('=', 1));
    bool replaced = false;
    for (const auto& entry : extra)
      replaced = replaced || _stricmp(entry.first.c_str(), key.c_str()) == 0;
    if (!replaced) block.insert(block.end(), kv.c_str(), kv.c_str() + kv.size() + 1);
  }
  FreeEnvironmentStringsA(own);
  for (const auto& [k, v] : extra) {
    std::string kv = k + "=" + v;
    block.insert(block.end(), kv.c_str(), kv.c_str() + kv.size() + 1);
  }
  block.push_back('\0');
  return block;
}

}  // namespace

// The process handle is kept as the pid's companion in a table of its own,
// so that the shared header stays free of Windows types.
namespace {
std::mutex& HandleLock() {
  static std::mutex lock;
  return lock;
}
std::map<const CChild*, HANDLE>& Handles() {
  static std::map<const CChild*, HANDLE> handles;
  return handles;
}
HANDLE HandleOf(const CChild* child) {
  std::lock_guard<std::mutex> guard(HandleLock());
  auto it = Handles().find(child);
  return it == Handles().end() ? nullptr : it->second;
}
}  // namespace

CChild::CChild(const std::vector<std::string>& argv, const std::string& cwd,
               const std::map<std::string, std::string>& extraEnv) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("pipe failed");
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);

  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + Quote(a);
  std::vector<char> lineBuffer(line.begin(), line.end());
  lineBuffer.push_back('\0');
  std::vector<char> env = Environment(extraEnv);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessA(nullptr, lineBuffer.data(), nullptr, nullptr, TRUE, 0, env.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  DWORD code = GetLastError();
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(readEnd);
    throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(code));
  }
  CloseHandle(pi.hThread);
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  {
    std::lock_guard<std::mutex> guard(HandleLock());
    Handles()[this] = pi.hProcess;
  }
  reader_ = std::thread(
      [this, readEnd] { ReadLoop(static_cast<int>(reinterpret_cast<intptr_t>(readEnd))); });
}

CChild::~CChild() {
  if (!reaped_) Stop(9, 60000);
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> guard(HandleLock());
  auto it = Handles().find(this);
  if (it != Handles().end()) {
    CloseHandle(it->second);
    Handles().erase(it);
  }
}

// The header's descriptor carries the pipe's handle here.
void CChild::ReadLoop(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
  char buf[4096];
  bool pendingCr = false;
  for (;;) {
    DWORD n = 0;
    BOOL ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok || n == 0) {
      if (pendingCr) output_.push_back('\r');
      eof_ = true;
      changed_.notify_all();
      break;
    }
    // The programs write their text with CR LF: the tests read lines as on
    // the other platforms.
    for (DWORD i = 0; i < n; ++i) {
      if (pendingCr && buf[i] != '\n') output_.push_back('\r');
      pendingCr = buf[i] == '\r';
      if (!pendingCr) output_.push_back(buf[i]);
    }
    changed_.notify_all();
  }
  CloseHandle(h);
}

// The status as waitpid would give it for a normal end: the exit code in
// the second byte.
int CChild::Wait(int ms) {
  if (reaped_) return status_;
  HANDLE h = HandleOf(this);
  if (h == nullptr || WaitForSingleObject(h, ms < 0 ? 0 : static_cast<DWORD>(ms)) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  status_ = static_cast<int>((code & 0xFF) << 8);
  reaped_ = true;
  return status_;
}

// No signals here: any stop ends the process. TerminateProcess only starts
// the end, which under a loaded Wine can take seconds; until it is over the
// process still holds its pipe and ports, which the next test may want. So
// the wait is for the end itself, `ms` or a minute, whichever is longer.
int CChild::Stop(int, int ms) {
  if (reaped_) return status_;
  HANDLE h = HandleOf(this);
  if (h != nullptr) TerminateProcess(h, 1);
  return Wait(ms > 60000 ? ms : 60000);
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  HANDLE h =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

namespace {

// Whether `pid` runs and descends from `ancestor` within `generations`: one
// snapshot of the process table, walked up from `pid`.
bool DescendsFrom(DWORD pid, DWORD ancestor, int generations) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  std::vector<std::pair<DWORD, DWORD>> parents;  // process, its parent
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    parents.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  CloseHandle(snapshot);
  auto parentOf = [&](DWORD p) -> DWORD {
    for (const auto& [process, parent] : parents)
      if (process == p) return parent;
    return 0;
  };
  for (DWORD at = pid; generations-- > 0;) {
    at = parentOf(at);
    if (at == 0) return false;
    if (at == ancestor) return true;
  }
  return false;
}

}  // namespace

// Ids come round again soon (under Wine within moments, and one of its own
// service processes may take the id of a child that has ended): only a
// child of `parent`, or a child of that child (the program that a batch
// file's command interpreter runs), is ended.
void KillProcess(pid_t pid, pid_t parent) {
  if (pid <= 0) return;
  DWORD expected = parent > 0 ? static_cast<DWORD>(parent) : GetCurrentProcessId();
  if (!DescendsFrom(static_cast<DWORD>(pid), expected, 2)) return;
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  TerminateProcess(h, 9);
  WaitForSingleObject(h, 5000);
  CloseHandle(h);
}

namespace {

// This process's handles are found by asking after each handle value in
// turn, not by reading the system's handle table (SystemHandleInformation):
// Wine 8's server walks every process's table for that request, and a
// process or thread being torn down meanwhile makes it crash (seen under
// load: the server's last request before its SIGSEGV was
// get_system_handles, right after a thread was killed). Every Wine program
// of the run then waits for a server that is gone. GetProcessHandleCount
// would be simpler, but Wine answers it with 0.
//
// A handle value is a multiple of 4, and a new handle takes the lowest free
// one, so the open handles sit low; past the highest one met, a stretch of
// kHandleProbeTail free values ends the search (a leak is a new handle, and
// a new handle fills the lowest gap first).
constexpr uintptr_t kHandleStep = 4;
constexpr uintptr_t kHandleProbeTail = 4096;

}  // namespace

namespace {

// What a handle of this process is, for a failure that must say which one
// stayed open: its type, and for a file its path, for a process its id and
// whether it has ended.
using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
constexpr ULONG kObjectTypeInformation = 2;

std::string HandleType(HANDLE h) {
  static const QueryObject query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return "?";
  alignas(8) char buffer[1024];
  ULONG needed = 0;
  if (query(h, kObjectTypeInformation, buffer, sizeof buffer, &needed) != 0) return "?";
  // OBJECT_TYPE_INFORMATION starts with the type's name as a UNICODE_STRING.
  struct UnicodeText {
    USHORT length;
    USHORT capacity;
    wchar_t* text;
  };
  const auto* name = reinterpret_cast<const UnicodeText*>(buffer);
  std::string type;
  for (USHORT i = 0; name->text != nullptr && i < name->length / 2; ++i)
    type.push_back(static_cast<char>(name->text[i] < 128 ? name->text[i] : '?'));
  return type;
}

std::string DescribeHandle(HANDLE h) {
  char value[32];
  std::snprintf(value, sizeof value, "%p", h);
  std::string text = std::string(value) + " " + HandleType(h);
  DWORD pid = GetProcessId(h);
  if (pid != 0) {
    DWORD code = 0;
    bool ended = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    text += " pid " + std::to_string(pid) + (ended ? " (ended)" : " (running)");
  }
  if (GetFileType(h) == FILE_TYPE_DISK) {
    char path[MAX_PATH];
    DWORD n = GetFinalPathNameByHandleA(h, path, sizeof path, 0);
    if (n > 0 && n < sizeof path) text += std::string(" ") + path;
  }
  return text;
}

}  // namespace

std::vector<std::string> OpenHandles() {
  std::vector<std::string> handles;
  const DWORD self = GetCurrentProcessId();
  uintptr_t lastOpen = 0;
  for (uintptr_t value = kHandleStep; value <= lastOpen + kHandleProbeTail * kHandleStep;
       value += kHandleStep) {
    HANDLE h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags)) continue;
    lastOpen = value;
    // GoogleTest and the threads library each keep a handle on a thread of
    // this program that they meet, made on first use and kept while it
    // runs: bookkeeping of the tests, not the code under test. (Only a
    // thread handle has a thread's process id; any other reads as 0.)
    if (GetProcessIdOfThread(h) == self) continue;
    // Nor the objects that a lock makes for itself the first time two
    // threads meet on it, and keeps while it lives: the event of a mutex of
    // the threads library (winpthreads, under std::mutex and
    // std::condition_variable), of a critical section, of the C runtime's
    // heap lock. Which test's threads meet first on which lock depends on
    // the machine's load alone, so such a handle comes at a moment that no
    // test can tell; the code under test opens files, processes, threads,
    // timers and keys, and those are all counted.
    std::string type = HandleType(h);
    if (type == "Event" || type == "KeyedEvent" || type == "Semaphore") continue;
    handles.push_back(DescribeHandle(h));
  }
  return handles;
}

int OpenHandleCount() { return static_cast<int>(OpenHandles().size()); }

void SetEnv(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

namespace {

constexpr char kHelperFlag[] = "--testsupport-helper";

std::string SelfPath() {
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n < sizeof path ? n : 0);
}

// Writes `text` under `file`.tmp, then renames it to `file`.
void WriteWhole(const std::string& file, const std::string& text) {
  std::string temp = file + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  MoveFileExA(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string PidLine() { return std::to_string(GetCurrentProcessId()) + "\n"; }

// What the helper child does; its exit code.
int RunHelper(int argc, char** argv) {
  std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "sleep") {
    if (argc > 3) WriteWhole(argv[3], PidLine());
    // Ten minutes, as the other build's "sleep 600": one that a failed test
    // left behind still ends by itself.
    Sleep(600 * 1000);
    return 0;
  }
  if (mode == "exit" && argc > 3) {
    if (argc > 4) WriteWhole(argv[4], PidLine());
    return std::atoi(argv[3]);
  }
  if (mode == "args" && argc > 3) {
    std::string text;
    for (int i = 4; i < argc; ++i) text += "[" + std::string(argv[i]) + "]\n";
    WriteWhole(argv[3], text);
    return 0;
  }
  return 125;  // not a helper command: a test that asks for it fails visibly
}

// Runs before main, so the helper never starts GoogleTest.
struct CHelperHook {
  CHelperHook() {
    if (__argc >= 2 && std::strcmp(__argv[1], kHelperFlag) == 0)
      ExitProcess(static_cast<UINT>(RunHelper(__argc, __argv)));
  }
};
const CHelperHook helperHook;

}  // namespace

std::string HelperCommand(const std::vector<std::string>& args) {
  std::string line = Quote(SelfPath()) + " " + kHelperFlag;
  for (const std::string& a : args) line += " " + Quote(a);
  return line;
}

void SignalEvent(platform::Event* event) {
  if (event != nullptr) ::SetEvent(reinterpret_cast<HANDLE>(event));
}

bool FileExists(const char* path) { return path != nullptr && _access(path, 0) == 0; }

}  // namespace testsupport
