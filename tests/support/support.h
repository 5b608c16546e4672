// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the tests: built artefacts, scratch folders, a
// pseudo-terminal pair as the serial line, and child processes whose output
// the test reads line by line.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
struct Event;
}  // namespace platform

namespace testsupport {

// Absolute paths of the built artefacts.
std::string ModulePath();    // ORVALDIX.so
std::string HostPath();      // zodivev
std::string ToolPath();      // orvaldix, ORVALDIX's own tool
std::string PanelSimPath();  // panel-sim

// A fresh folder under /tmp (or under ORVALDIX_SCRATCH_BASE when set),
// removed with everything in it at destruction (kept when the environment
// variable KEEP_SCRATCH is set).
class CScratchDir {
 public:
  CScratchDir();
  ~CScratchDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content, int mode = 0644) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  void MakeDir(const std::string& name) const;
  // Names in the folder (or a subfolder), sorted.
  std::vector<std::string> List(const std::string& sub = "") const;
  // Names in any folder, sorted (empty when it cannot be read).
  static std::vector<std::string> ListPath(const std::string& path);

  CScratchDir(const CScratchDir&) = delete;
  CScratchDir& operator=(const CScratchDir&) = delete;

 private:
  std::string path_;
};

// Makes `dir` the working directory for the life of the object and goes
// back to the one before at its end (a failure to change is reported; one
// to go back ends the test program, whose later tests would run elsewhere).
class CInDir {
 public:
  explicit CInDir(const std::string& dir);
  ~CInDir();
  CInDir(const CInDir&) = delete;
  CInDir& operator=(const CInDir&) = delete;

 private:
  std::string previous_;
};

// A pseudo-terminal pair: the test holds the master (the panel's end), the
// code under test opens slavePath() (or the symlink made by Link()).
class CPtyPair {
 public:
  CPtyPair();
  ~CPtyPair();
  int master() const { return master_; }
  const std::string& slavePath() const { return slave_; }
  void Write(const std::string& bytes) const;
  void Write(const std::vector<uint8_t>& bytes) const;
  // Reads what arrives within `ms` of silence after the last byte (or of
  // waiting for the first), at most `max` bytes.
  std::string ReadFor(int ms, size_t max = 1 << 20) const;
  // Reads until `n` bytes came or `ms` passed.
  std::string ReadExactly(size_t n, int ms) const;
  // Keeps a slave descriptor open so that the master sees no hang-up while
  // the code under test has not opened its end yet.
  void HoldSlave();
  // Lets go of the held slave descriptor once the code under test has its end.
  void ReleaseSlave();
  void Close();

 private:
  int master_ = -1;
  int heldSlave_ = -1;
  std::string slave_;
};

// The crossing emulator that runs this build's programs (qemu-user for an
// ARM build; CTest names it in ORVALDIX_TEST_EMULATOR), "" when they run
// natively.
std::string Emulator();

// A child process with stdin from /dev/null and stdout (and stderr) captured
// line by line. Under an emulator, the program of `argv` (the first word
// that is a program of this build's architecture: the host, the tool, the
// test itself behind setpriv) is started through it, since the kernel
// cannot start it alone.
class CChild {
 public:
  CChild(const std::vector<std::string>& argv, const std::string& cwd = "",
         const std::map<std::string, std::string>& extraEnv = {});
  ~CChild();
  pid_t pid() const { return pid_; }
  // Waits until a line containing `text` has arrived (counting from line
  // `from`); returns its index or -1 after `ms`.
  int WaitForLine(const std::string& text, int ms, size_t from = 0);
  std::vector<std::string> Lines();
  std::string Output();
  // Sends `sig` and waits for the end; returns the exit status as waitpid
  // gives it, or -1 when the child did not end within `ms` (it is then killed).
  int Stop(int sig = 15, int ms = 60000);
  // Waits for the end without a signal.
  int Wait(int ms);

  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

 private:
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
  // The reader's end of the output pipe, and whether the reader waits for
  // bytes without having taken any: with that and nothing left in the pipe,
  // everything written is in output_ (POSIX build).
  int readFd_ = -1;
  bool inRead_ = false;
};

// Bytes as "02 0C 0A ..." for failure messages.
std::string Hex(const std::string& bytes);
// "02 0c 0a" or "020C0A" into bytes.
std::string Bytes(const std::string& hex);

// The complete lines of `text`, without their LF; a last line without one is
// still being written and is left out.
std::vector<std::string> CompleteLines(const std::string& text);

// The whole content of a file (such as one under /proc), empty when unreadable.
std::string ReadProcFile(const std::string& path);

// Milliseconds on a monotonic clock.
int64_t NowMs();

// Polls `condition` every few milliseconds until it holds or `ms` passed;
// true when it held. The deadline only bounds a failure: what is waited for
// comes at once on an idle machine and many seconds later on a busy one
// (under Wine a process's end alone can take that long).
bool WaitUntil(const std::function<bool()>& condition, int ms = 60000);

// ---- Processes by id and this process's own resources (both builds) ----------

// True while the process runs: it has not ended (a zombie has ended).
bool ProcessRunning(pid_t pid);
// Ends the process at once (SIGKILL; TerminateProcess on Windows), but only
// while it is a child of `parent` (default: this process; on Windows also a
// child of that child, since a batch file's command interpreter stands
// between the starter and the program the batch runs): an id taken from
// a process that has ended and been reaped may already name another
// process, and process ids come round again soon on a busy machine. Does
// nothing for an id of 0 or less, which would name a whole group here.
void KillProcess(pid_t pid, pid_t parent = 0);
// Open descriptors of this process (its handles on Windows), without the one
// the count itself needs; -1 when they cannot be counted. On Windows the
// threads' own handles and the events that locks make at their first
// contention are left out: they come and go with the test's threads and the
// machine's load, not with the code under test.
int OpenHandleCount();
// The same descriptors (handles), each with what it is: its number or value
// and what it refers to (a path, a process and whether it has ended), so that
// a failure can say which one stayed open.
std::vector<std::string> OpenHandles();
// The environment of this process, as the code under test reads it with
// getenv. On Windows an empty value removes the variable.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

#ifndef _WIN32
// A client's descriptor on the Unix stream socket at `path`, -1 when none
// answers there; `nonBlocking`: the connect may still be under way.
int ConnectUnixSocket(const std::string& path, bool nonBlocking);
// Reads what comes on `fd` until its end, within `ms`.
std::string ReadToEnd(int fd, int ms);
// One request to the host's status socket at `path` as a client makes it:
// the document's text, "" when none came.
std::string AskStatusSocket(const std::string& path);
#endif

#ifdef _WIN32
// The tests' helper child on Windows, where no shell is at hand: each test
// program of that build, started as HelperCommand gives it, does one of these
// before any test runs and ends:
//   {"sleep"} or {"sleep", PIDFILE}   (writes its pid) runs until it is
//                                     ended, ten minutes at most
//   {"exit", CODE} or {"exit", CODE, PIDFILE}   ends with CODE
//   {"args", FILE, ...}   writes each further argument as "[arg]\n" into FILE,
//                         as its C runtime split the command line
// A file is written under FILE.tmp and then renamed, so a reader never sees
// half. The result is a command line for CreateProcess (this program's path
// and the words, quoted by the C runtime's rules); append more words to it.
std::string HelperCommand(const std::vector<std::string>& args);

// Signals the platform's event (the system's own event object, whose handle
// the pointer is), which the plug-in itself never does.
void SignalEvent(platform::Event* event);
// True when a file or directory of that name exists: _access(path, 0).
bool FileExists(const char* path);
#endif

}  // namespace testsupport
