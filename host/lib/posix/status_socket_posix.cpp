// SPDX-License-Identifier: Apache-2.0
// The status socket on a Unix domain stream socket beside the modules'
// pipes: one thread, poll over the listener and every client, each client
// bounded in bytes and in time, so that no client can hold up the host.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/clock.h"
#include "host/lib/host_status.h"
#include "host/lib/posix/unix_listener_posix.h"
#include "host/lib/status_socket.h"
#include "platform/posix/eintr.h"

namespace zodivev {
namespace {

using platform::RetryOnEintr;

std::string Reason(int error) { return std::strerror(error); }

// How long the listener rests after an accept found no descriptor free.
constexpr int kAcceptPauseMs = 200;

struct CClient {
  int fd = -1;
  bool answering = false;  // the request is over: the document goes out
  int64_t deadlineMs = 0;
  size_t heard = 0;  // request bytes taken so far
  std::string document;
  size_t sent = 0;
};

class CStatusServer {
 public:
  ~CStatusServer() { Stop(); }

  bool Start(const std::string& path, std::string* error);
  void Stop();

 private:
  void Serve();
  void Accept();
  // Handles what poll said of `c`; false when the client is done with.
  bool Step(CClient* c, short revents, int64_t now);
  bool WriteSome(CClient* c);

  unixsocket::CListener listener_;
  int wakeFd_ = -1;
  std::thread thread_;
  std::vector<CClient> clients_;
  int64_t resumeMs_ = 0;  // the listener is not polled before this
};

// What stands in the way of the status socket, and what to do.
std::string ListenFaultText(const std::string& path, const unixsocket::CListenFault& f) {
  using Fault = unixsocket::CListenFault;
  switch (f.kind) {
    case Fault::kPathTooLong:
      return "status socket path " + path + " is too long (" + std::to_string(path.size()) +
             " bytes, at most " + std::to_string(f.limit) +
             "); give a shorter --status-socket or --run-dir";
    case Fault::kNoSocket:
      return "cannot make a socket for " + path + ": " + Reason(f.error);
    case Fault::kNotASocket:
      return path + " exists and is not a socket; move it away or give --status-socket";
    case Fault::kServed:
      return "another zodivev serves the status socket " + path +
             "; stop it, or give this one --status-socket (or --run-dir)";
    case Fault::kCannotProbe:
      return "cannot check the status socket " + path + ": " + Reason(f.error) +
             "; stop the host that serves it or give --status-socket";
    case Fault::kCannotRemove:
      return "cannot remove the old status socket " + path + ": " + Reason(f.error);
    case Fault::kCannotBind:
      return "cannot make the status socket " + path + ": " + Reason(f.error);
    case Fault::kCannotListen:
      return "cannot listen on the status socket " + path + ": " + Reason(f.error);
  }
  return "cannot make the status socket " + path;
}

bool CStatusServer::Start(const std::string& path, std::string* error) {
  // The service's group may read it (a monitoring user put in that group);
  // the folder's set-group-ID bit would have given it another.
  unixsocket::CSocketFile file;
  file.umask = 0117;
  file.mode = 0660;
  file.serviceGroup = true;
  file.nonBlocking = true;
  file.backlog = 128;
  unixsocket::CListenFault fault;
  if (!listener_.Listen(path, file, &fault)) {
    *error = ListenFaultText(path, fault);
    return false;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    *error = "cannot serve the status socket " + path + ": " + Reason(errno);
    listener_.Close();
    return false;
  }
  try {
    thread_ = std::thread([this] { Serve(); });
  } catch (const std::exception& ex) {
    *error = std::string("cannot start the status socket's thread: ") + ex.what();
    return false;
  }
  return true;
}

void CStatusServer::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }
  for (CClient& c : clients_) close(c.fd);
  clients_.clear();
  listener_.Close();
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
}

void CStatusServer::Accept() {
  while (static_cast<int>(clients_.size()) < kStatusClientsMax) {
    int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory: the newcomer stays queued, and the
      // listener is left alone for a while rather than polled in a loop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        resumeMs_ = NowMs() + kAcceptPauseMs;
      return;  // none left (EAGAIN), or one that gave up already
    }
    CClient c;
    c.fd = fd;
    c.deadlineMs = NowMs() + kStatusRequestMs;
    clients_.push_back(std::move(c));
  }
}

bool CStatusServer::WriteSome(CClient* c) {
  while (c->sent < c->document.size()) {
    // MSG_NOSIGNAL: a client that has left must not end the host.
    ssize_t n = RetryOnEintr([&] {
      return send(c->fd, c->document.data() + c->sent, c->document.size() - c->sent,
                  MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (n > 0) {
      c->sent += static_cast<size_t>(n);
      continue;
    }
    return n < 0 && errno == EAGAIN;  // full: poll says when it takes more
  }
  return false;  // all out: done
}

bool CStatusServer::Step(CClient* c, short revents, int64_t now) {
  if (!c->answering) {
    bool over = now >= c->deadlineMs;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // The request is read and dropped: there is one kind of request, and a
      // line end, the limit or the client's end says that it is over.
      char chunk[1024];
      const size_t want = std::min(sizeof chunk, kStatusRequestMax - c->heard);
      ssize_t n = RetryOnEintr([&] { return recv(c->fd, chunk, want, MSG_DONTWAIT); });
      if (n > 0) {
        c->heard += static_cast<size_t>(n);
        over = over || std::memchr(chunk, '\n', static_cast<size_t>(n)) != nullptr ||
               c->heard >= kStatusRequestMax;
      } else if (n == 0 || errno != EAGAIN) {
        over = true;  // the client's end: it still may read
      }
    }
    if (!over) return true;
    c->answering = true;
    c->document = hoststatus::StatusDocument();
    c->deadlineMs = now + kStatusWriteMs;
    return WriteSome(c);
  }
  if (now >= c->deadlineMs) return false;  // takes nothing: given up
  if ((revents & (POLLERR | POLLNVAL)) != 0) return false;
  if ((revents & POLLOUT) != 0) return WriteSome(c);
  return true;
}

void CStatusServer::Serve() {
  // The ordinary policy even when the host's links run at a real-time
  // priority: a client that asks flat out must never compete with them
  // there. (No nicer than the rest, though: the document takes the lock that
  // the modules' status lines take, which a thread kept waiting for the CPU
  // would hold up.)
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  std::vector<pollfd> fds;
  for (;;) {
    int64_t now = NowMs();
    const bool resting = now < resumeMs_;
    const bool taking = static_cast<int>(clients_.size()) < kStatusClientsMax && !resting;
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    // With every place taken the listener is left alone: newcomers wait in
    // its queue.
    fds.push_back({taking ? listener_.fd() : -1, POLLIN, 0});
    int64_t next = resting ? resumeMs_ : -1;
    for (const CClient& c : clients_) {
      fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      next = next < 0 ? c.deadlineMs : std::min(next, c.deadlineMs);
    }
    // No client: no time-out, so that an idle host is never woken here.
    int r = RetryOnEintr([&] {
      const int64_t left = std::max<int64_t>(0, next - NowMs());
      return poll(fds.data(), fds.size(), next < 0 ? -1 : static_cast<int>(left + 1));
    });
    if (r < 0) return;
    if (fds[0].revents != 0) return;  // Stop
    now = NowMs();
    // The clients first, by their place in fds, then the newcomers.
    size_t kept = 0;
    for (size_t i = 0; i < clients_.size(); ++i) {
      CClient& c = clients_[i];
      if (Step(&c, r > 0 ? fds[i + 2].revents : 0, now)) {
        if (kept != i) clients_[kept] = std::move(c);
        ++kept;
      } else {
        close(c.fd);
      }
    }
    clients_.resize(kept);
    if (r > 0 && (fds[1].revents & POLLIN) != 0) Accept();
  }
}

std::mutex& ServerLock() {
  static std::mutex lock;
  return lock;
}
std::unique_ptr<CStatusServer>& Server() {
  static auto* server = new std::unique_ptr<CStatusServer>;
  return *server;
}

}  // namespace

bool StartStatusSocket(const std::string& path, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  std::lock_guard<std::mutex> guard(ServerLock());
  if (Server() != nullptr) return true;
  auto server = std::make_unique<CStatusServer>();
  if (!server->Start(path, error)) return false;
  Server() = std::move(server);
  return true;
}

void StopStatusSocket() {
  std::lock_guard<std::mutex> guard(ServerLock());
  Server().reset();
}

}  // namespace zodivev
