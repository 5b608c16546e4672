// SPDX-License-Identifier: Apache-2.0
// What the plug-in takes from its operating system: the module's own file,
// worker threads, sleeping, the event object, files and paths, child
// processes and the profile writer of the message files. One header, one
// implementation per platform (posix/ here), chosen by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>

// Directory separator of the paths the plug-in builds (".\LOG\x.ALR" on
// Windows, "./LOG/x.ALR" here).
#if defined(_WIN32)
#define PLATFORM_DIR_SEP "\\"
#else
#define PLATFORM_DIR_SEP "/"
#endif

namespace platform {

// ---- The module ----------------------------------------------------------

// Full path of the loaded module file that contains this code, cut to fit
// `size` bytes with the terminator. Returns its length (0 when unknown).
size_t ModuleFilePath(char* buffer, size_t size);

// Calling convention of the system's module entry point: the 32-bit Windows
// loader calls DllMain as WINAPI (__stdcall); elsewhere the default.
#if defined(_WIN32) && defined(__i386__)
#define PLATFORM_ENTRY_CALL __stdcall
#else
#define PLATFORM_ENTRY_CALL
#endif

// Module entry with the signature of DllMain on Windows.
using ModuleEntry = int(PLATFORM_ENTRY_CALL*)(void* module, unsigned long reason, void* reserved);
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;

// Calls `entry` with kProcessAttach when built (at load, after the objects
// defined before it in the same file) and with kProcessDetach when destroyed
// (at unload, before those objects). Where the system calls the entry point
// itself, this does nothing.
class CModuleHooks {
 public:
  explicit CModuleHooks(ModuleEntry entry);
  ~CModuleHooks();
  CModuleHooks(const CModuleHooks&) = delete;
  CModuleHooks& operator=(const CModuleHooks&) = delete;

 private:
  ModuleEntry entry_;
};

// ---- Threads, sleeping, the event ------------------------------------------

// Stack of every worker thread: 128 KiB, the size the workers must start with.
constexpr size_t kWorkerStackSize = 0x20000;

// Starts `entry(argument)` at once on a detached thread with a stack of
// kWorkerStackSize. Returns false when the thread could not be made.
bool StartThread(void (*entry)(void*), void* argument);

// Sleeps at least `milliseconds` (nothing for 0 or less).
void SleepMs(int milliseconds);

// The monotonic clock in nanoseconds since an arbitrary start, the same for
// every thread of the process; never goes back, not moved by clock changes.
int64_t MonotonicNs();
// The same clock in whole milliseconds: the one clock of every time-out and
// interval of the plug-in, the host, its tools, tests and benchmarks.
inline int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

// The wall clock in whole seconds since 1970 (UTC), in 64 bits on every
// target, whatever the width of its time_t.
int64_t UnixSeconds();
// Sleeps until MonotonicNs() has reached `deadlineNs`; at once when it has.
// The deadline is absolute, so the work done since the clock was read
// shortens the sleep, and a signal or an early wake never cuts it short.
void SleepUntil(int64_t deadlineNs);
// Lets the calling thread's sleeps end as close to their deadlines as the
// system can: on Linux the thread's timer slack goes to its least (1 ns,
// from 50 us); on Windows the thread's sleeps use a high-resolution timer
// where the system has one, else the process asks for the 1 ms timer period.
// For a thread that must keep the link's timing; call it on that thread.
void SetLeastTimerSlack();

// A manual-reset event, initially not signalled. Never freed. (The tests
// of the Windows build signal one through the system's own call.)
struct Event;
Event* CreateEvent();
// Waits without a time limit until the event is signalled.
void WaitForEvent(Event* event);

// Local calendar time of `t` (thread-safe). false when it cannot be converted.
bool LocalTime(std::time_t t, std::tm* out);
// The clock must reach past January 2038 on every Linux target (the build
// asks a 32-bit glibc for its 64-bit time_t). The 32-bit Windows build keeps
// MinGW's 32-bit time_t, with which its runtime libraries are built.
#ifndef _WIN32
static_assert(sizeof(std::time_t) >= 8, "time_t must have 64 bits");
#endif

// ---- Files and paths -------------------------------------------------------

// The native form of `path`: each directory component of a relative path is
// matched without regard to case against what exists (an existing "log/"
// serves "./LOG/x" too); a component that matches nothing, and the file name
// itself, are kept as written.
// The result is cut to `size` bytes with the terminator.
void MapPath(const char* path, char* out, size_t size);

// MapPath with the file name matched too, also in an absolute path: an
// existing file spelt otherwise serves ("orvaldix.ini" for "ORVALDIX.INI").
// Where names in the folder differ from each other only in case, the exact
// spelling wins (else the first in byte order) and `others` gets how many
// were passed over (always 0 where the file system ignores case).
void MapFileName(const char* path, char* out, size_t size, int* others);

// ---- Files in a shared folder ------------------------------------------------
// The event files and the day log lie in a folder that other modules, hosts,
// batch files and people write to as well. These calls never write through
// a symbolic link found at a file's name, never block on a FIFO or device
// found there, write only into regular files, and hand no descriptor to a
// child. All texts are written in text mode: each "\n" becomes the
// platform's line end (CR LF on Windows).
//
// Results are error codes: 0 for success, else the system's code (errno;
// GetLastError() on Windows), which ErrorText turns into a sentence.

// The system's sentence for an error code ("No space left on device"),
// cut to `size` bytes with the terminator.
void ErrorText(int error, char* out, size_t size);

// Appends `size` bytes of `text` to the file at `path` (mapped) in one write.
// With `create`, a missing file is made; without, a missing file is an error.
int AppendFile(const char* path, const char* text, size_t size, bool create);

// AppendFile for a file that takes line after line (the day log): the file
// stays open between appends, and is opened again only when the path
// changes or its name no longer leads to the file held (removed, renamed,
// replaced). Not thread-safe: one lock of the caller's around each use.
class CAppendFile {
 public:
  CAppendFile() = default;
  ~CAppendFile();
  CAppendFile(const CAppendFile&) = delete;
  CAppendFile& operator=(const CAppendFile&) = delete;
  int Append(const char* path, const char* text, size_t size, bool create);

 private:
  intptr_t handle_ = -1;
  char path_[1024] = "";  // the path as given, for which handle_ was opened
};

// LinkNew's and MakeFolder's result when the new name is taken (not a
// system code).
constexpr int kNameTaken = -1;

// Makes the folder `path` (its parent's components mapped) and makes its
// name durable (syncs the parent where the platform can). kNameTaken when
// anything stands at the name already, else 0 or the error.
int MakeFolder(const char* path);
// Room for the name of a temporary file, terminator included.
constexpr size_t kTempNameSize = 64;

// A file of a CFolder written but not yet named (WriteNew to Close).
struct CNewFile {
  intptr_t handle = -1;           // the backend's handle while it is open
  char temp[kTempNameSize] = "";  // its temporary name; empty when it has none
};

// A folder opened once (its path mapped once) for a series of operations on
// the names in it. Not shared between threads; any number may exist at once.
class CFolder {
 public:
  explicit CFolder(const char* path);
  ~CFolder();
  CFolder(const CFolder&) = delete;
  CFolder& operator=(const CFolder&) = delete;

  // 0 when the folder is open, else why not (missing, not a folder, ...).
  int Error() const { return error_; }
  // The folder's path as it exists on disk ("./log" for "./LOG"), or as
  // given when nothing matched; no separator at its end.
  const char* Path() const { return path_; }
  // True when anything has this name in the folder: a file, a folder, a
  // FIFO, a symbolic link (a dangling one too).
  bool Has(const char* name) const;
  // Writes `text` into a new file of the folder, of this call alone: where
  // the file system can, a file without any name until LinkNew gives it one
  // (nothing half-written is ever seen in the folder, and making it changes
  // no name there); else, or with ORVALDIX_NAMED_TEMPS=1 in the environment
  // (for the tests of that way), under a temporary name of this process and
  // call, created exclusively. The data's way to the disk is started, not
  // waited for (Settle), so that the writes of several files overlap. On
  // failure nothing is left behind, `file` holds nothing, and the error is
  // returned.
  int WriteNew(const char* text, size_t size, CNewFile* file);
  // Waits until the data that WriteNew wrote is on disk, or, where the
  // file system's journal commits it together with the names (a journaled
  // ext4 that orders data before names), until it is written out and its
  // blocks allocated: the Sync after LinkNew then makes it durable with the
  // name in one commit. Either way no name LinkNew gives it can outlast a
  // crash without its whole data.
  int Settle(CNewFile* file);
  // Gives the written file the name `to`, which never replaces: kNameTaken
  // when `to` exists. On a file system without hard links a temporary file
  // is renamed to `to` instead (it then loses its temporary name), still
  // without replacing.
  int LinkNew(CNewFile* file, const char* to);
  // Takes back the name `name` that LinkNew gave `file`: the file keeps its
  // data (and its temporary name) and may be given another name.
  void Unname(CNewFile* file, const char* name);
  // Lets go of the file: its temporary name, if it has one, is removed; the
  // names LinkNew gave it stay.
  void Close(CNewFile* file);
  // Removes the name (a missing one is no error).
  void Remove(const char* name);
  // Makes the names made and removed so far durable (syncs the folder).
  // The threads of the process that sync the same folder share the syncs:
  // each waits for one that started after its call, and one serves all who
  // came before it started.
  int Sync();

 private:
  int error_ = 0;
  intptr_t handle_ = -1;  // the backend's handle of the folder
  char path_[1024] = "";
};

// ---- Child processes -------------------------------------------------------

// The process information of CreateProcess on Windows.
struct ProcessInfo {
  void* hProcess;
  void* hThread;
  uint32_t dwProcessId;
  uint32_t dwThreadId;
};

// Exit code reported while a child runs.
constexpr uint32_t kStillActive = 259;

// Starts `commandLine` (first word: the program, searched in the working
// directory, then in PATH; .BAT/.CMD files run by the command interpreter) in
// a process group and console of its own. `showMinimized` asks for a
// minimized window without focus where the platform has windows. Fills
// `info` with open handles and returns true on success.
bool StartProcess(const char* commandLine, bool showMinimized, bool newConsole, ProcessInfo* info);
// The child's exit code, kStillActive while it runs.
uint32_t ProcessExitCode(void* process);
// Ends the child (and the process group it leads) with `exitCode`.
void TerminateProcess(void* process, uint32_t exitCode);
// Releases one handle; the process itself runs on (a detached child is
// reaped by the platform when it ends, so it never lingers as a zombie).
void CloseHandle(void* handle);

// How a detached child ended: its exit code, or the signal that killed it
// (signal 0 when it exited; never on Windows).
struct ChildEnd {
  uint32_t exitCode;
  int signal;
  const char* signalName;  // "SIGKILL"; "" when it exited
};
using ChildEndReport = void (*)(void* context, const ChildEnd& end);

// Why `program` (the first word of a command line) could not be started by
// StartProcess: 0 when it can, else the system's error code: not found in
// the working directory (case ignored) or PATH, not a file, not readable.
int ProgramProblem(const char* program);

// Whether the command file `program` (found as StartProcess finds it) has
// CRLF line ends that its interpreter would take as part of each line: a
// script run by /bin/sh, whose commands then are not found and whose
// arguments end in a CR, or a "#!" line that names an interpreter ending in
// a CR. True, and the file's path in `found`, when it has. Never on
// Windows, whose command interpreter reads CRLF.
bool ProgramHasCrlf(const char* program, char* found, size_t size);

// A variable of a child's environment that differs from the caller's: the
// caller's variable of that name (on Windows in any case) gives way to it,
// and a null `value` leaves the name out altogether. The caller vouches for
// both: a name of letters, digits and '_', a value without '\0'.
struct ChildVariable {
  const char* name;
  const char* value;
};

// Starts `commandLine` as StartProcess does, without handing out handles:
// when the child has ended, `report(context, end)` is called once, from a
// thread of the platform (it must not block for long). The child's
// environment is the caller's with `variables` applied. Returns 0 when the
// child was started, else the system's error code; `report` is then never
// called and `context` stays the caller's.
int StartDetached(const char* commandLine, bool showMinimized, bool newConsole,
                  ChildEndReport report, void* context,
                  std::span<const ChildVariable> variables = {});

// ---- Message files ---------------------------------------------------------

// The folder of the message files: the host's "Windows directory"
// (environment variable ZODIVEV_WINDOWS_DIR, else the working directory).
void WindowsDirectory(char* out, size_t size);

// WritePrivateProfileString: stores key=value in [section] of `file` (a bare
// name lives in the Windows directory). Creates file and section when
// missing, replaces an existing key, keeps every other byte; atomic save.
bool WriteProfileEntry(const char* section, const char* key, const char* value, const char* file);

}  // namespace platform
