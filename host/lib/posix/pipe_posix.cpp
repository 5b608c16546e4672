// SPDX-License-Identifier: Apache-2.0
// CPipeService and CNamedPipe on a Unix domain stream socket, one per module,
// owner-only, so that a local client program can ask the module something.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "frame/host/zodivev.h"
#include "host/lib/clock.h"
#include "host/lib/hostlib.h"
#include "host/lib/pipe_limits.h"
#include "platform/posix/eintr.h"

namespace {

using zodivev::pipe::kRequestMax;
using zodivev::pipe::kSilenceMs;
using zodivev::pipe::kWriteWaitMs;

// Clients waiting to be accepted while one is being served.
constexpr int kBacklog = 16;

using platform::RetryOnEintr;
using zodivev::NowMs;

// poll() on one descriptor, retried after a signal with the time that is
// left. Returns poll's result; revents in *revents.
int PollFor(int fd, short events, int timeoutMs, short* revents) {
  int64_t end = NowMs() + timeoutMs;
  pollfd p{fd, events, 0};
  int r = RetryOnEintr([&] {
    int left = static_cast<int>(end - NowMs());
    return poll(&p, 1, left < 0 ? 0 : left);
  });
  *revents = p.revents;
  return r;
}

std::string Reason(int error) { return std::strerror(error); }

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---- CNamedPipe --------------------------------------------------------------

struct CNamedPipe::State {
  int fd = -1;
};

CNamedPipe::CNamedPipe() : state_(new State) {}

CNamedPipe::~CNamedPipe() {
  Disconnect();
  delete state_;
}

int CNamedPipe::IsConnected() { return state_->fd >= 0 ? 1 : 0; }

int CNamedPipe::ReadString(char* buffer, int) {
  if (buffer == nullptr) return 0;
  buffer[0] = 0;
  if (state_->fd < 0) return 0;
  size_t length = 0;
  int taken = 0;
  bool lineEnd = false;
  while (length < kRequestMax) {
    short revents = 0;
    if (PollFor(state_->fd, POLLIN, kSilenceMs, &revents) <= 0) break;
    // Peek first, so that nothing past the request's end is taken from the
    // connection: a request is one line, and what follows it is the client's.
    char chunk[kRequestMax];
    ssize_t n = RetryOnEintr(
        [&] { return recv(state_->fd, chunk, kRequestMax - length, MSG_PEEK | MSG_DONTWAIT); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    size_t take = static_cast<size_t>(n);
    for (size_t i = 0; i < take; ++i) {
      if (chunk[i] == '\n' || chunk[i] == '\0') {
        take = i + 1;
        lineEnd = true;
        break;
      }
    }
    ssize_t got = recv(state_->fd, chunk, take, MSG_DONTWAIT);
    if (got <= 0) break;
    size_t text = static_cast<size_t>(got) - (lineEnd ? 1 : 0);
    std::memcpy(buffer + length, chunk, text);
    length += text;
    taken += static_cast<int>(got);
    if (lineEnd) break;
  }
  if (lineEnd && length > 0 && buffer[length - 1] == '\r') --length;
  buffer[length] = 0;
  return taken;
}

int CNamedPipe::WriteString(char* text) {
  if (state_->fd < 0 || text == nullptr) return -1;
  size_t size = std::strlen(text);
  size_t sent = 0;
  int64_t end = NowMs() + kWriteWaitMs;
  while (sent < size) {
    // MSG_NOSIGNAL: a client that has left must not end the host with SIGPIPE.
    ssize_t n = RetryOnEintr(
        [&] { return send(state_->fd, text + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      int left = static_cast<int>(end - NowMs());
      short revents = 0;
      if (left > 0 && PollFor(state_->fd, POLLOUT, left, &revents) > 0) continue;
    }
    return -1;
  }
  return static_cast<int>(sent);
}

int CNamedPipe::Disconnect() {
  if (state_->fd < 0) return 0;
  close(state_->fd);
  state_->fd = -1;
  return 1;
}

// ---- CPipeService --------------------------------------------------------------

struct CPipeService::State {
  std::string path;
  int listenFd = -1;
  // Signalled by Close, so that a WaitForConn blocked in poll() wakes up.
  int wakeFd = -1;
  std::atomic<bool> closed{false};
  // The socket file this service made, to remove only that one.
  bool bound = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::mutex closeLock;
  // One message per run of failing accepts, not one per retry.
  bool acceptFailing = false;
};

CPipeService::CPipeService(const char* moduleName, const char* socketPath)
    : CHostService(moduleName), state_(new State) {
  state_->path = socketPath != nullptr ? socketPath : "";
}

CPipeService::~CPipeService() {
  Close();
  if (state_->listenFd >= 0) close(state_->listenFd);
  if (state_->wakeFd >= 0) close(state_->wakeFd);
  delete state_;
}

CNamedPipe* CPipeService::Pipe() { return &pipe_; }

namespace {

// Binds `fd` to `path` with a umask of 077, so that the socket file never
// exists with a looser mode, not even for a moment. Returns errno, 0 when
// bound. The umask is the process's: the host calls this before the modules'
// workers exist.
int BindPrivately(int fd, const sockaddr_un& address) {
  mode_t old = umask(077);
  int r = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int error = r == 0 ? 0 : errno;
  umask(old);
  return error;
}

// Whether a host listens on the socket file at `address`: 1 yes, 0 no (a
// dead host's file), -1 cannot tell (errno in *error).
int ProbeLive(const sockaddr_un& address, int* error) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    *error = errno;
    return -1;
  }
  int r = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int e = r == 0 ? 0 : errno;
  close(probe);
  if (r == 0 || e == EAGAIN || e == EINPROGRESS) return 1;  // EAGAIN: its backlog is full
  if (e == ECONNREFUSED) return 0;
  *error = e;
  return -1;
}

}  // namespace

bool CPipeService::Listen(std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  State& s = *state_;
  if (s.listenFd >= 0) return true;
  const std::string& path = s.path;
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *error = "socket path " + path + " is too long (" + std::to_string(path.size()) +
             " bytes, at most " + std::to_string(sizeof address.sun_path - 1) +
             "); use a shorter --run-dir";
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot make a socket for " + path + ": " + Reason(errno);
    return false;
  }
  // Two hosts starting at once on one run folder take turns here, so that
  // neither removes the socket the other has just made.
  int dirFd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) flock(dirFd, LOCK_EX);
  auto fail = [&](const std::string& why) {
    *error = why;
    close(fd);
    if (dirFd >= 0) close(dirFd);
    return false;
  };

  int e = BindPrivately(fd, address);
  if (e == EADDRINUSE) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
      return fail(path + " exists and is not a socket; move it away or use --run-dir");
    int probeError = 0;
    int live = ProbeLive(address, &probeError);
    if (live == 1) return fail("another zodivev serves " + path + "; stop it or use --run-dir");
    if (live < 0)
      return fail("cannot check the socket " + path + ": " + Reason(probeError) +
                  "; stop the host that serves it or use --run-dir");
    // The file of a host that ended without removing it: nobody listens.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail("cannot remove the old socket " + path + ": " + Reason(errno));
    e = BindPrivately(fd, address);
  }
  if (e != 0) return fail("cannot make the socket " + path + ": " + Reason(e));
  // Owner only: the requests are nobody else's business.
  chmod(path.c_str(), 0600);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.bound = true;
  }
  if (listen(fd, kBacklog) != 0) {
    int le = errno;
    unlink(path.c_str());
    s.bound = false;
    return fail("cannot listen on " + path + ": " + Reason(le));
  }
  if (dirFd >= 0) close(dirFd);
  s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.listenFd = fd;
  return true;
}

void CPipeService::Close() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.closeLock);
  if (s.closed.exchange(true)) return;
  if (s.wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(s.wakeFd, &one, sizeof one);
    (void)ignored;
  }
  if (s.bound) {
    // Only our own file: never one that somebody put there since.
    struct stat st {};
    if (lstat(s.path.c_str(), &st) == 0 && st.st_dev == s.device && st.st_ino == s.inode)
      unlink(s.path.c_str());
    s.bound = false;
  }
}

bool CPipeService::IsClosed() const { return state_->closed.load(); }

int CPipeService::WaitForConn() {
  State& s = *state_;
  if (s.listenFd < 0 || s.closed.load()) return 0;
  // One client at a time: a connection left open is closed first.
  pipe_.Disconnect();
  for (;;) {
    pollfd p[2] = {{s.listenFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    int r = RetryOnEintr([&] { return poll(p, s.wakeFd >= 0 ? 2 : 1, -1); });
    if (s.closed.load()) return 0;
    if (r < 0) return 0;
    int fd = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      s.acceptFailing = false;
      pipe_.state_->fd = fd;
      return 1;
    }
    int e = errno;
    // A signal, or the client gave up before it was taken: back to the wait,
    // which Close can end (a blocking accept could not be woken).
    if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
    if (!s.acceptFailing) {
      s.acceptFailing = true;
      std::string text = "pipe " + s.path + ": cannot take a client: " + Reason(e) + "; retrying";
      zodivev::PrintStatus("zodivev", text.c_str());
    }
    return 0;
  }
}

int CPipeService::WaitForDisconn(int milliseconds) {
  int fd = pipe_.state_->fd;
  if (fd < 0) return 1;
  int64_t end = NowMs() + (milliseconds > 0 ? milliseconds : 0);
  char discard[4096];
  for (;;) {
    int left = static_cast<int>(end - NowMs());
    if (left < 0) return 0;
    short revents = 0;
    int r = PollFor(fd, POLLIN, left, &revents);
    if (r <= 0) return 0;
    // What the client still sends is read and dropped, so that a client
    // blocked on a long request can finish sending and close.
    ssize_t n = RetryOnEintr([&] { return recv(fd, discard, sizeof discard, MSG_DONTWAIT); });
    if (n == 0) return 1;
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) return 1;  // reset: the client is gone
  }
}
