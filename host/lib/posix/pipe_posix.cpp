// SPDX-License-Identifier: Apache-2.0
// A module's pipe on a Unix domain stream socket, one per module,
// owner-only, so that a local client program can ask the module something:
// the listening end and a client's connection.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "frame/host/zodivev.h"
#include "host/lib/deadline.h"
#include "host/lib/pipe_system.h"
#include "host/lib/posix/unix_listener_posix.h"
#include "platform/posix/eintr.h"

struct zodivev::pipe::CConnection {
  int fd = -1;
};

namespace {

using platform::RetryOnEintr;
using zodivev::CDeadline;

// Clients waiting to be accepted while one is being served.
constexpr int kBacklog = 16;

// poll() on one descriptor until `deadline`, retried after a signal with the
// time that is left. Returns poll's result.
int PollUntil(int fd, short events, const CDeadline& deadline) {
  pollfd p{fd, events, 0};
  return RetryOnEintr([&] { return poll(&p, 1, static_cast<int>(deadline.LeftMs())); });
}

std::string Reason(int error) { return std::strerror(error); }

// What stands in the way of the pipe's socket, and what to do.
std::string ListenFaultText(const std::string& path, const zodivev::unixsocket::CListenFault& f) {
  using Fault = zodivev::unixsocket::CListenFault;
  switch (f.kind) {
    case Fault::kPathTooLong:
      return "socket path " + path + " is too long (" + std::to_string(path.size()) +
             " bytes, at most " + std::to_string(f.limit) + "); use a shorter --run-dir";
    case Fault::kNoSocket:
      return "cannot make a socket for " + path + ": " + Reason(f.error);
    case Fault::kNotASocket:
      return path + " exists and is not a socket; move it away or use --run-dir";
    case Fault::kServed:
      return "another zodivev serves " + path + "; stop it or use --run-dir";
    case Fault::kCannotProbe:
      return "cannot check the socket " + path + ": " + Reason(f.error) +
             "; stop the host that serves it or use --run-dir";
    case Fault::kCannotRemove:
      return "cannot remove the old socket " + path + ": " + Reason(f.error);
    case Fault::kCannotBind:
      return "cannot make the socket " + path + ": " + Reason(f.error);
    case Fault::kCannotListen:
      return "cannot listen on " + path + ": " + Reason(f.error);
  }
  return "cannot make the socket " + path;
}

}  // namespace

namespace zodivev {
namespace pipe {

void EndConnection(CConnection* connection) {
  close(connection->fd);
  delete connection;
}

bool WaitForBytes(CConnection* connection, int ms) {
  return PollUntil(connection->fd, POLLIN, CDeadline::In(ms)) > 0;
}

int PeekBytes(CConnection* connection, char* into, size_t size) {
  ssize_t n =
      RetryOnEintr([&] { return recv(connection->fd, into, size, MSG_PEEK | MSG_DONTWAIT); });
  if (n < 0 && errno == EAGAIN) return 0;
  return n <= 0 ? -1 : static_cast<int>(n);
}

int TakeBytes(CConnection* connection, char* into, size_t size) {
  return static_cast<int>(
      RetryOnEintr([&] { return recv(connection->fd, into, size, MSG_DONTWAIT); }));
}

int SendSome(CConnection* connection, const char* data, size_t size, const CDeadline& deadline) {
  // MSG_NOSIGNAL: a client that has left must not end the host with SIGPIPE.
  ssize_t n =
      RetryOnEintr([&] { return send(connection->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && errno == EAGAIN && !deadline.Passed() &&
      PollUntil(connection->fd, POLLOUT, deadline) > 0)
    return 0;
  return -1;
}

CDrain DrainSome(CConnection* connection, const CDeadline& deadline) {
  if (PollUntil(connection->fd, POLLIN, deadline) <= 0) return CDrain::kOver;
  char discard[4096];
  ssize_t n =
      RetryOnEintr([&] { return recv(connection->fd, discard, sizeof discard, MSG_DONTWAIT); });
  if (n < 0 && errno == EAGAIN) return CDrain::kMore;
  // The client's end, or a reset: it is gone either way.
  return n <= 0 ? CDrain::kGone : CDrain::kMore;
}

struct CEndpoint {
  unixsocket::CListener listener;
  // Written by WakeEndpoint, so that a WaitForClient blocked in poll() wakes
  // up.
  int wakeFd = -1;
};

CEndpoint* OpenEndpoint(const std::string& path, std::string* error) {
  auto* endpoint = new CEndpoint;
  // Owner only: the requests are nobody else's business.
  unixsocket::CSocketFile file;
  file.umask = 077;
  file.mode = 0600;
  file.backlog = kBacklog;
  unixsocket::CListenFault fault;
  if (!endpoint->listener.Listen(path, file, &fault)) {
    *error = ListenFaultText(path, fault);
    delete endpoint;
    return nullptr;
  }
  endpoint->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return endpoint;
}

void WakeEndpoint(CEndpoint* endpoint) {
  if (endpoint->wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(endpoint->wakeFd, &one, sizeof one);
    (void)ignored;
  }
  endpoint->listener.RemoveFile();
}

void CloseEndpoint(CEndpoint* endpoint) {
  if (endpoint->wakeFd >= 0) close(endpoint->wakeFd);
  delete endpoint;
}

CConnection* WaitForClient(CEndpoint* endpoint, const std::atomic<bool>& closed,
                           std::string* failure) {
  const int listenFd = endpoint->listener.fd();
  const int wakeFd = endpoint->wakeFd;
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = RetryOnEintr([&] { return poll(p, wakeFd >= 0 ? 2 : 1, -1); });
    if (closed.load() || r < 0) return nullptr;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return new CConnection{fd};
    int e = errno;
    // A signal, or the client gave up before it was taken: back to the wait,
    // which WakeEndpoint can end (a blocking accept could not be woken).
    if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
    *failure = Reason(e);
    return nullptr;
  }
}

}  // namespace pipe
}  // namespace zodivev
