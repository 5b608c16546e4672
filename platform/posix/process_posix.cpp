// SPDX-License-Identifier: Apache-2.0
// Child processes: posix_spawn (never fork: the host's memory can be large),
// a process group or session of their own, and a reaper thread for children
// whose handles were closed before they ended, so that none lingers as a
// zombie. Children are only ever waited for by pidfd or by their own pid,
// never with waitpid(-1), which would steal the host's own children. A held
// child costs no descriptor, and the reaper keeps pidfds for a few children
// only, so that any number of hung batch files leaves the host's descriptors
// to its real work.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/eintr.h"
#include "platform/posix/file_posix.h"

extern char** environ;

namespace platform {

namespace {

// Tags at the start of both handle kinds, so that CloseHandle can tell them
// apart and ignores anything else.
constexpr uint32_t kProcessTag = 0x50524F43;  // "PROC"
constexpr uint32_t kThreadTag = 0x54485244;   // "THRD"

// hProcess: the child's pid and, while the reaper watches it, a pidfd.
struct ProcessObject {
  uint32_t tag = kProcessTag;
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  uint32_t exitCode = kStillActive;
  // TerminateProcess was called: a death by SIGKILL then reports this code,
  // as the caller asked for it.
  bool terminated = false;
  uint32_t terminateCode = 0;
  // The signal that ended it (0: it exited).
  int signal = 0;
  // Started by StartDetached: told how the child ended once it is reaped.
  ChildEndReport report = nullptr;
  void* context = nullptr;
};

// hThread: the child has no thread object of its own here; a distinct token
// keeps the pair of handles that callers expect.
struct ThreadToken {
  uint32_t tag = kThreadTag;
};

// Exit code of a child as waitid reports it: the exit status, or 128 plus the
// number of the signal that ended it (the shell's convention).
uint32_t CodeOf(const siginfo_t& info, const ProcessObject& p) {
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
  if (p.terminated && info.si_status == SIGKILL) return p.terminateCode;
  return 128u + static_cast<uint32_t>(info.si_status);
}

// Reaps the child when it has ended. Returns true when it is reaped (now or
// before). Never blocks.
bool TryReap(ProcessObject* p) {
  if (p->reaped) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc = RetryOnEintr([&] {
    return p->pidfd >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p->pidfd),
                                  &info, WEXITED | WNOHANG)
                         : waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOHANG);
  });
  if (rc < 0) {
    // ECHILD: someone else reaped it (a host that waits for all children);
    // nothing is left to wait for.
    if (errno == ECHILD) {
      p->reaped = true;
      p->exitCode = 0;
    }
    return p->reaped;
  }
  if (info.si_pid == 0) return false;
  p->reaped = true;
  p->exitCode = CodeOf(info, *p);
  if (info.si_code != CLD_EXITED) p->signal = info.si_status;
  return true;
}

void FreeProcess(ProcessObject* p) {
  if (p->pidfd >= 0) close(p->pidfd);
  p->tag = 0;
  delete p;
}

// ---- The reaper ------------------------------------------------------------

// Children handed over by CloseHandle before they ended. The reaper thread
// sleeps in poll on an eventfd that announces new ones and on the pidfds of
// at most kWatchedChildren of them, so that a child that ends soon (the
// common case) is reaped at once; the others are looked at by pid every
// kSweepMs, and one of them is watched as soon as a watched one is reaped.
// 8 pidfds against the 1024 descriptors of a default limit (64 in a tight
// one) cost little; half a second is short for a zombie and idle enough.
constexpr size_t kWatchedChildren = 8;
constexpr int kSweepMs = 500;

// A lock that lends its holder the priority of its waiter: a real-time
// thread that starts a child (zodivev run --realtime) must not wait while
// the reaper, at normal priority, holds the lock and a busy process holds
// the reaper off its CPU.
class CInheritingMutex {
 public:
  CInheritingMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  CInheritingMutex(const CInheritingMutex&) = delete;
  CInheritingMutex& operator=(const CInheritingMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

struct Reaper {
  CInheritingMutex lock;
  std::vector<ProcessObject*> children;
  int wake = -1;
  bool threadRunning = false;
  bool threadFailed = false;
};

Reaper& TheReaper() {
  static Reaper* reaper = new Reaper;  // never destroyed: detached threads use it
  return *reaper;
}

// Reaps what has ended; the lock is held. The children to be told of are
// moved to `ended` instead of freed: their reports run after the lock is
// let go, so that a slow report never holds up a start.
void SweepLocked(Reaper& r, std::vector<ProcessObject*>* ended) {
  auto& list = r.children;
  for (size_t i = 0; i < list.size();) {
    if (TryReap(list[i])) {
      if (list[i]->report != nullptr)
        ended->push_back(list[i]);
      else
        FreeProcess(list[i]);
      list[i] = list.back();
      list.pop_back();
    } else {
      ++i;
    }
  }
}

// Gives pidfds to unwatched children while fewer than kWatchedChildren have
// one; the lock is held. A child not yet reaped keeps its pid, so the pidfd
// names that child even when it has ended meanwhile. Without a pidfd (an
// old kernel, descriptors used up) it is swept by pid.
void WatchLocked(Reaper& r) {
  size_t watched = 0;
  for (ProcessObject* p : r.children)
    if (p->pidfd >= 0) ++watched;
  for (ProcessObject* p : r.children) {
    if (watched >= kWatchedChildren) break;
    if (p->pidfd >= 0) continue;
    // glibc's <sys/pidfd.h> lacks extern "C" for C++; the system call is
    // the same. A pidfd is opened close-on-exec.
    long fd = syscall(SYS_pidfd_open, p->pid, 0);
    if (fd < 0) break;
    p->pidfd = static_cast<int>(fd);
    ++watched;
  }
}

// Tells each ended child's report how it ended, and frees the child.
void ReportEnded(std::vector<ProcessObject*>* ended) {
  for (ProcessObject* p : *ended) {
    const char* name = p->signal != 0 ? sigabbrev_np(p->signal) : nullptr;
    std::string shown = name != nullptr ? std::string("SIG") + name : "";
    p->report(p->context, ChildEnd{p->exitCode, p->signal, shown.c_str()});
    FreeProcess(p);
  }
  ended->clear();
}

void* ReaperMain(void*) {
  Reaper& r = TheReaper();
  std::vector<pollfd> fds;
  std::vector<ProcessObject*> ended;
  for (;;) {
    bool unwatched = false;
    fds.clear();
    fds.push_back(pollfd{r.wake, POLLIN, 0});
    {
      std::lock_guard<CInheritingMutex> guard(r.lock);
      SweepLocked(r, &ended);
      WatchLocked(r);
      for (ProcessObject* p : r.children) {
        if (p->pidfd >= 0)
          fds.push_back(pollfd{p->pidfd, POLLIN, 0});
        else
          unwatched = true;
      }
    }
    ReportEnded(&ended);
    // A pidfd turns readable when its process ends, so the thread sleeps
    // until there is something to reap; the sweep's interval only while
    // children go unwatched.
    int rc = poll(fds.data(), fds.size(), unwatched ? kSweepMs : -1);
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t count;
      while (read(r.wake, &count, sizeof count) > 0) {
      }
    }
  }
  return nullptr;
}

// Starts the reaper thread once; the lock is held. Its signals are all
// blocked, so that it never takes a signal meant for the host's threads.
void EnsureReaperLocked(Reaper& r) {
  if (r.threadRunning || r.threadFailed) return;
  if (r.wake < 0) r.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r.wake < 0) {
    r.threadFailed = true;
    return;
  }
  // The thread runs this object's code for the rest of the process: a module
  // unloaded meanwhile would pull the code from under it, so it stays loaded.
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&ReaperMain), &self) != 0 && self.dli_fname != nullptr)
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStackSize);
  // Normal priority, also when a real-time thread starts it.
  sched_param normal{};
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  pthread_attr_setschedparam(&attr, &normal);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ReaperMain, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0)
    r.threadRunning = true;
  else
    r.threadFailed = true;
}

void HandToReaper(ProcessObject* p) {
  Reaper& r = TheReaper();
  std::vector<ProcessObject*> ended;
  {
    std::lock_guard<CInheritingMutex> guard(r.lock);
    EnsureReaperLocked(r);
    r.children.push_back(p);
    if (r.threadRunning) {
      uint64_t one = 1;
      ssize_t ignored = write(r.wake, &one, sizeof one);
      (void)ignored;
    } else {
      // Without a thread, every later start and close reaps what has ended.
      SweepLocked(r, &ended);
    }
  }
  ReportEnded(&ended);
}

void SweepWithoutThread() {
  Reaper& r = TheReaper();
  std::vector<ProcessObject*> ended;
  {
    std::lock_guard<CInheritingMutex> guard(r.lock);
    if (!r.threadRunning) SweepLocked(r, &ended);
  }
  ReportEnded(&ended);
}

// ---- Command line and program ----------------------------------------------

// Splits a command line as the C runtime of Windows does: blanks and
// tabs separate words, double quotes group (and are removed), 2n backslashes
// before a quote give n backslashes, 2n+1 give n and a literal quote, other
// backslashes are literal. A panel text never reaches here; only names,
// numbers and paths that the plug-in built.
std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> words;
  const char* p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    std::string word;
    bool quoted = false;
    while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t n = 0;
        while (*p == '\\') {
          ++n;
          ++p;
        }
        if (*p == '"') {
          word.append(n / 2, '\\');
          if (n % 2 == 1) {
            word.push_back('"');
            ++p;
          }
        } else {
          word.append(n, '\\');
        }
      } else if (*p == '"') {
        if (quoted && p[1] == '"') {
          // "" inside quotes is one literal quote.
          word.push_back('"');
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        word.push_back(*p++);
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

bool IsRegularFile(const std::string& path, struct stat* st) {
  return stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// The program of the first word: a name with a directory part as written;
// otherwise in the working directory (its case ignored, as the file
// system of Windows does), then in each directory of PATH.
bool FindProgram(const std::string& name, std::string* found, struct stat* st) {
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) {
    char mapped[4096];
    MapPathAndName(name.c_str(), mapped, sizeof mapped);
    *found = mapped;
    return IsRegularFile(*found, st);
  }
  char mapped[4096];
  MapPathAndName(("./" + name).c_str(), mapped, sizeof mapped);
  if (IsRegularFile(mapped, st)) {
    *found = mapped;
    return true;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) path = "/usr/local/bin:/usr/bin:/bin";
  // Views of PATH's parts, appended into the candidate: assigning and
  // concatenating std::strings here makes GCC 12 warn falsely at -O3
  // (-Wrestrict, its bug 105329).
  std::string_view dirs(path);
  size_t pos = 0;
  for (;;) {
    size_t colon = dirs.find(':', pos);
    std::string_view dir =
        dirs.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.append(dir).append("/").append(name);
    if (IsRegularFile(candidate, st)) {
      *found = candidate;
      return true;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return false;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

constexpr char kShell[] = "/bin/sh";

// Every signal back to its default in the child. sigfillset leaves out the C
// library's two internal signals (32 and 33 in glibc), and glibc's
// posix_spawn sets those to SIG_IGN in the child unless they are in the
// default set, so the program would start with them ignored (signals that
// other runtimes use as real-time signals). sigaddset refuses them, hence the
// bits are set directly.
void AllSignals(sigset_t* set) {
  sigfillset(set);
#if defined(__GLIBC__) && defined(__SIGRTMIN)
  auto* words = reinterpret_cast<unsigned long*>(set);
  constexpr unsigned kBits = 8 * sizeof(unsigned long);
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
    unsigned bit = static_cast<unsigned>(sig - 1);
    words[bit / kBits] |= 1UL << (bit % kBits);
  }
#endif
}

// Runs a program at normal priority (chrt is in util-linux, on every Debian
// system).
constexpr char kChrt[] = "/usr/bin/chrt";

bool CallerIsRealtime() {
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  return policy == SCHED_FIFO || policy == SCHED_RR;
}

// The child's signals, session or group, and scheduling.
void SetChildAttributes(posix_spawnattr_t* attr, bool newSession, bool lowerInChild) {
  // The host ignores SIGPIPE and blocks SIGINT/SIGTERM for its own threads;
  // a child must start with default dispositions and an empty mask.
  sigset_t none, all;
  sigemptyset(&none);
  AllSignals(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) {
    // Its own session: own process group, no controlling terminal.
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr, 0);
  }
  if (lowerInChild) {
    sched_param normal{};
    posix_spawnattr_setschedpolicy(attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(attr, &normal);
    flags |= POSIX_SPAWN_SETSCHEDULER;
  }
  posix_spawnattr_setflags(attr, flags);
}

// The caller's environment with `variables` applied: each name's own entry
// left out, then the set ones added; `environ` itself when there are none.
// Built before the spawn: between posix_spawn's vfork and the exec the
// child may not allocate.
class CChildEnvironment {
 public:
  explicit CChildEnvironment(std::span<const ChildVariable> variables) {
    if (variables.empty()) return;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::string_view name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const ChildVariable& v : variables) replaced = replaced || name == v.name;
      if (!replaced) entries_.emplace_back(text);
    }
    for (const ChildVariable& v : variables)
      if (v.value != nullptr) entries_.push_back(std::string(v.name) + "=" + v.value);
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  CChildEnvironment(const CChildEnvironment&) = delete;
  CChildEnvironment& operator=(const CChildEnvironment&) = delete;
  char** Pointers() { return pointers_.empty() ? environ : pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

int Spawn(const std::string& givenProgram, const std::vector<std::string>& givenArgs,
          bool newSession, std::span<const ChildVariable> variables, pid_t* pid) {
  // A child of a real-time thread (zodivev run --realtime) runs at normal
  // priority, yet it must not become so before its first exec: until then
  // the thread waits for it (posix_spawn's vfork), and a child at normal
  // priority on a busy machine waits tens of milliseconds for a CPU, which
  // would delay the frame's ACK by as much. So the child keeps the thread's
  // priority up to the exec of chrt, which lowers it to SCHED_OTHER and
  // executes the program; the thread is free again at that first exec.
  std::string program = givenProgram;
  std::vector<std::string> args = givenArgs;
  const bool realtime = CallerIsRealtime();
  bool lowerInChild = false;
  if (realtime && access(kChrt, X_OK) == 0) {
    args = {kChrt, "--other", "--", "0", givenProgram};
    args.insert(args.end(), givenArgs.begin() + 1, givenArgs.end());
    program = kChrt;
  } else if (realtime) {
    lowerInChild = true;  // without chrt: normal from the spawn on, if slower
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Only stdin, stdout and stderr: no descriptor of the host's leaks, even
  // one opened without O_CLOEXEC by a library.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  SetChildAttributes(&attr, newSession, lowerInChild);

  CChildEnvironment environment(variables);
  int rc = posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), environment.Pointers());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Starts the child of `commandLine`; 0 and its pid, else why not.
int Launch(const char* commandLine, bool newConsole, std::span<const ChildVariable> variables,
           pid_t* pid) {
  SweepWithoutThread();
  if (commandLine == nullptr) return EINVAL;
  std::vector<std::string> words = SplitCommandLine(commandLine);
  if (words.empty()) return EINVAL;
  std::string program;
  struct stat st;
  if (!FindProgram(words[0], &program, &st)) return ProgramProblem(words[0].c_str());
  if (program[0] != '/' && program[0] != '.') program = "./" + program;

  std::vector<std::string> args = words;
  args[0] = program;
  bool viaShell = EndsWithNoCase(program, ".BAT") || EndsWithNoCase(program, ".CMD") ||
                  (st.st_mode & 0111) == 0;
  std::vector<std::string> shellArgs;
  auto useShell = [&] {
    shellArgs.clear();
    shellArgs.push_back(kShell);
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  };
  if (viaShell) useShell();
  int rc = viaShell ? Spawn(kShell, shellArgs, newConsole, variables, pid)
                    : Spawn(program, args, newConsole, variables, pid);
  if (rc == ENOEXEC && !viaShell) {
    // An executable text without "#!": the command interpreter runs it, as a
    // shell would.
    useShell();
    rc = Spawn(kShell, shellArgs, newConsole, variables, pid);
  }
  return rc;
}

}  // namespace

int ProgramProblem(const char* name) {
  if (name == nullptr || *name == '\0') return ENOENT;
  std::string program;
  struct stat st;
  if (FindProgram(name, &program, &st)) {
    // The interpreter reads a script; a program of its own is executed.
    bool script = EndsWithNoCase(program, ".BAT") || EndsWithNoCase(program, ".CMD") ||
                  (st.st_mode & 0111) == 0;
    if (faccessat(AT_FDCWD, program.c_str(), script ? R_OK : X_OK, AT_EACCESS) != 0) return errno;
    return 0;
  }
  // Something of that name that is no file: said so, rather than "missing".
  char mapped[4096];
  std::string local = std::strchr(name, '/') != nullptr ? name : std::string("./") + name;
  MapPathAndName(local.c_str(), mapped, sizeof mapped);
  if (stat(mapped, &st) == 0) return S_ISDIR(st.st_mode) ? EISDIR : ENOEXEC;
  return ENOENT;
}

bool ProgramHasCrlf(const char* name, char* found, size_t size) {
  if (name == nullptr || *name == '\0' || size == 0) return false;
  std::string program;
  struct stat st;
  if (!FindProgram(name, &program, &st)) return false;
  // O_NONBLOCK: a FIFO at the name must not hang the look.
  int fd = RetryOnEintr([&] { return open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return false;
  // The head of the file tells: a command file saved with CRLF has them on
  // its first lines.
  char head[16 * 1024];
  ssize_t n = RetryOnEintr([&] { return read(fd, head, sizeof head); });
  close(fd);
  if (n <= 0) return false;
  std::string_view text(head, static_cast<size_t>(n));
  bool viaShell = EndsWithNoCase(program, ".BAT") || EndsWithNoCase(program, ".CMD") ||
                  (st.st_mode & 0111) == 0;
  bool crlf = false;
  if (viaShell) {
    crlf = text.find("\r\n") != std::string_view::npos;
  } else if (text.substr(0, 2) == "#!") {
    size_t lf = text.find('\n');
    crlf = lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r';
  }
  if (!crlf) return false;
  std::snprintf(found, size, "%s", program.c_str());
  return true;
}

bool StartProcess(const char* commandLine, bool /*showMinimized*/, bool newConsole,
                  ProcessInfo* info) {
  *info = ProcessInfo{};
  pid_t pid = -1;
  if (Launch(commandLine, newConsole, {}, &pid) != 0) return false;

  // No pidfd while the caller holds the child: its pid stays ours until we
  // reap it, and a caller that holds many children must not hold as many
  // descriptors.
  auto* process = new ProcessObject;
  process->pid = pid;
  info->hProcess = process;
  info->hThread = new ThreadToken;
  info->dwProcessId = static_cast<uint32_t>(pid);
  info->dwThreadId = static_cast<uint32_t>(pid);  // the main thread's id is the pid
  return true;
}

int StartDetached(const char* commandLine, bool /*showMinimized*/, bool newConsole,
                  ChildEndReport report, void* context, std::span<const ChildVariable> variables) {
  pid_t pid = -1;
  if (int rc = Launch(commandLine, newConsole, variables, &pid); rc != 0) return rc;
  auto* process = new ProcessObject;
  process->pid = pid;
  process->report = report;
  process->context = context;
  HandToReaper(process);
  return 0;
}

uint32_t ProcessExitCode(void* process) {
  auto* p = static_cast<ProcessObject*>(process);
  if (p == nullptr || p->tag != kProcessTag) return 0;
  if (!TryReap(p)) return kStillActive;
  return p->exitCode;
}

void TerminateProcess(void* process, uint32_t exitCode) {
  auto* p = static_cast<ProcessObject*>(process);
  if (p == nullptr || p->tag != kProcessTag) return;
  // Only while the child is not reaped: until then its pid, and so its
  // process group's id, cannot belong to anyone else.
  if (TryReap(p)) return;
  p->terminated = true;
  p->terminateCode = exitCode;
  if (kill(-p->pid, SIGKILL) != 0) kill(p->pid, SIGKILL);
}

void CloseHandle(void* handle) {
  if (handle == nullptr) return;
  uint32_t tag;
  std::memcpy(&tag, handle, sizeof tag);
  if (tag == kThreadTag) {
    auto* token = static_cast<ThreadToken*>(handle);
    token->tag = 0;
    delete token;
    return;
  }
  if (tag != kProcessTag) return;
  auto* p = static_cast<ProcessObject*>(handle);
  if (TryReap(p))
    FreeProcess(p);
  else
    HandToReaper(p);
}

}  // namespace platform
