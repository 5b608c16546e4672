// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the tests.
#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/posix/eintr.h"

// Does the tests' work with folders, terminals and processes through POSIX calls and /proc. A
// Child may get an emulator put into its command line, is spawned with its output on a pipe, and
// from then on one reader thread appends to output_ under mutex_ and signals changed_. Two ends
// are tracked apart: eof_ says that the pipe closed, while reaped_ and status_ hold what waitpid
// reported. Waiting for a child looks at both, since the last output may arrive after the process
// has ended.
extern char** environ;

namespace testsupport {

CScratchDir::CScratchDir() {
  const char* base = getenv("ORVALDIX_SCRATCH_BASE");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvaldix-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

CScratchDir::~CScratchDir() {
  if (getenv("KEEP_SCRATCH") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void CScratchDir::Write(const std::string& name, const std::string& content, int mode) const {
  std::string p = File(name);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  chmod(p.c_str(), static_cast<mode_t>(mode));
}

bool CScratchDir::Exists(const std::string& name) const {
  return access(File(name).c_str(), F_OK) == 0;
}

void CScratchDir::MakeDir(const std::string& name) const { mkdir(File(name).c_str(), 0755); }

std::vector<std::string> CScratchDir::List(const std::string& sub) const {
  return ListPath(sub.empty() ? path_ : File(sub));
}

std::vector<std::string> CScratchDir::ListPath(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

CPtyPair::CPtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("cannot make a pseudo-terminal");
  slave_ = ptsname(master_);
  // The master side is the panel: raw, so that no byte is changed.
  termios t{};
  tcgetattr(master_, &t);
  cfmakeraw(&t);
  tcsetattr(master_, TCSANOW, &t);
  HoldSlave();
}

CPtyPair::~CPtyPair() { Close(); }

void CPtyPair::HoldSlave() {
  if (heldSlave_ >= 0) return;
  heldSlave_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (heldSlave_ >= 0) {
    termios t{};
    tcgetattr(heldSlave_, &t);
    cfmakeraw(&t);
    tcsetattr(heldSlave_, TCSANOW, &t);
  }
}

void CPtyPair::ReleaseSlave() {
  if (heldSlave_ >= 0) close(heldSlave_);
  heldSlave_ = -1;
}

void CPtyPair::Close() {
  if (heldSlave_ >= 0) close(heldSlave_);
  if (master_ >= 0) close(master_);
  heldSlave_ = master_ = -1;
}

void CPtyPair::Write(const std::string& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = platform::RetryOnEintr(
        [&] { return write(master_, bytes.data() + done, bytes.size() - done); });
    if (n < 0 && errno == EAGAIN) {
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void CPtyPair::Write(const std::vector<uint8_t>& bytes) const {
  Write(std::string(bytes.begin(), bytes.end()));
}

std::string CPtyPair::ReadFor(int ms, size_t max) const {
  std::string got;
  char buf[4096];
  while (got.size() < max) {
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r <= 0 || !(p.revents & POLLIN)) break;
    ssize_t n = read(master_, buf, std::min(sizeof buf, max - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string CPtyPair::ReadExactly(size_t n, int ms) const {
  std::string got;
  int64_t end = NowMs() + ms;
  char buf[4096];
  while (got.size() < n) {
    int left = static_cast<int>(end - NowMs());
    if (left <= 0) break;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0 || !(p.revents & POLLIN)) continue;
    ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

namespace {

// The ELF machine field of `path`, or -1 when it is no ELF file.
int ElfMachine(const std::string& path) {
  // Twenty bytes reach just past the machine field at offsets 18 and 19. Little-endian bytes B7 00
  // there give 183, as do 00 B7 in a big-endian file.
  unsigned char header[20];
  // Any word of a command line may be tried here; O_NONBLOCK keeps the open from hanging on a
  // FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ssize_t n = regular ? read(fd, header, sizeof header) : -1;
  close(fd);
  // The magic is split into two literals because the E would otherwise be read as a further hex
  // digit of \x7f.
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header,
                                                              "\x7f"
                                                              "ELF",
                                                              4) != 0)
    return -1;
  // e_machine, in the file's own byte order (EI_DATA 1: little-endian).
  return header[5] == 1 ? header[18] | header[19] << 8 : header[19] | header[18] << 8;
}

// `argv` with the emulator in front of its first program of this build's
// architecture (the emulator shows this test program as /proc/self/exe).
std::vector<std::string> ThroughEmulator(const std::vector<std::string>& argv) {
  const std::string emulator = Emulator();
  if (emulator.empty()) return argv;
  static const int self = ElfMachine("/proc/self/exe");
  std::vector<std::string> out = argv;
  for (size_t i = 0; i < out.size(); ++i) {
    // With the emulator "emu -L /lib", {setpriv, --clear-groups, /b/host} becomes {setpriv,
    // --clear-groups, emu, -L, /lib, /b/host} when only the last word has this build's machine
    // type. Words are opened as paths, so a bare name is not looked up in PATH.
    if (self < 0 || ElfMachine(out[i]) != self) continue;
    std::istringstream words(emulator);  // the emulator and its options
    std::vector<std::string> prefix{std::istream_iterator<std::string>(words),
                                    std::istream_iterator<std::string>()};
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), prefix.begin(), prefix.end());
    break;
  }
  return out;
}

}  // namespace

CChild::CChild(const std::vector<std::string>& givenArgv, const std::string& cwd,
               const std::map<std::string, std::string>& extraEnv) {
  const std::vector<std::string> argv = ThroughEmulator(givenArgv);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (extraEnv.count(key) == 0) env.push_back(kv);
  }
  for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // A child must not outlive a test program that is killed (a time-out):
  // setpriv execs it in place with a parent-death signal.
  static const std::string kSetpriv = "/usr/bin/setpriv", kPdeath = "--pdeathsig", kKill = "KILL";
  if (access(kSetpriv.c_str(), X_OK) == 0) {
    for (const std::string* a : {&kSetpriv, &kPdeath, &kKill})
      cargv.push_back(const_cast<char*>(a->c_str()));
  }
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  readFd_ = fds[0];
  reader_ = std::thread([this, fd = fds[0]] { ReadLoop(fd); });
}

CChild::~CChild() {
  if (!reaped_) Stop(SIGKILL, 60000);
  bool ended;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ended = changed_.wait_for(lock, std::chrono::seconds(2), [this] { return eof_; });
  }
  // A grandchild that inherited the output pipe may outlive the child: then
  // the reader is left to end with it.
  if (ended) {
    reader_.join();
  } else {
    reader_.detach();
  }
}

void CChild::ReadLoop(int fd) {
  char buf[4096];
  for (;;) {
    // Waits for bytes without taking any (inRead_ set), then takes them with
    // inRead_ cleared: while it is set, whatever left the pipe is in output_.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inRead_ = true;
      changed_.notify_all();
    }
    pollfd p{fd, POLLIN, 0};
    platform::RetryOnEintr([&] { return poll(&p, 1, -1); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inRead_ = false;
    }
    ssize_t n = platform::RetryOnEintr([&] { return read(fd, buf, sizeof buf); });
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

int CChild::Wait(int ms) {
  if (reaped_) return status_;
  int64_t end = NowMs() + ms;
  for (;;) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Let the reader take the last output: everything the child wrote is
      // in the pipe by now, so it is all read once the pipe is empty and the
      // reader waits in its next read (the end of the pipe may never come:
      // a grandchild may have inherited it). However slow the machine, no
      // output is lost to a fixed pause.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::minutes(1), [this] {
        int pending = 0;
        return eof_ || (inRead_ && ioctl(readFd_, FIONREAD, &pending) == 0 && pending == 0);
      });
      return status_;
    }
    if (NowMs() >= end) return -1;
    usleep(5000);
  }
}

int CChild::Stop(int sig, int ms) {
  if (reaped_) return status_;
  kill(pid_, sig);
  int st = Wait(ms);
  if (st == -1) {
    kill(pid_, SIGKILL);
    Wait(60000);
    return -1;
  }
  return st;
}

std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // Files under /proc report a size of 0, so the content is read to its end, not by size.
  s << in.rdbuf();
  return s.str();
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which stands in parentheses
  // and may itself hold blanks or ')'.
  size_t close = stat.rfind(')');
  // In "12 (sh) S 7" the last ')' is at index 6 and the state at 8. A process that is gone gives
  // an empty text and ends here.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

void KillProcess(pid_t pid, pid_t parent) {
  if (pid <= 0) return;
  std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The parent's id is the second field after the command name, which
  // stands in parentheses and may itself hold blanks or ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  char state = 0;
  long ppid = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return;
  // A process whose own parent has ended was handed to another one and no longer matches, so it is
  // left alone.
  if (ppid != (parent > 0 ? parent : getpid())) return;
  kill(pid, SIGKILL);
}

std::vector<std::string> OpenHandles() {
  std::vector<std::string> handles;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return handles;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[512];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    handles.push_back(std::string(e->d_name) + " " + target);
  }
  closedir(d);
  return handles;
}

int OpenHandleCount() {
  if (access("/proc/self/fd", R_OK) != 0) return -1;
  return static_cast<int>(OpenHandles().size());
}

void SetEnv(const std::string& name, const std::string& value) {
  // A Child copies the environment when it is built, so a change reaches only children started
  // later.
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

int ConnectUnixSocket(const std::string& path, bool nonBlocking) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EAGAIN &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadToEnd(int fd, int ms) {
  std::string got;
  const int64_t end = NowMs() + ms;
  for (;;) {
    const int64_t left = end - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  return got;
}

std::string AskStatusSocket(const std::string& path) {
  int fd = ConnectUnixSocket(path, false);
  if (fd < 0) return "";
  send(fd, "status\n", 7, MSG_NOSIGNAL);
  std::string doc = ReadToEnd(fd, 60000);
  close(fd);
  return doc;
}

}  // namespace testsupport
