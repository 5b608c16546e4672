// SPDX-License-Identifier: Apache-2.0
// The panel's link as the host's status socket tells it: a module's link is
// ON while its port is open and the panel was heard within its poll
// interval (the host's "polling"), OFF otherwise, and OFF for every module
// when the host does not answer.
#include "tools/relay/link_health.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tools/relay/json.h"
#include "tools/relay/say.h"
#include "tools/relay/sink.h"

namespace relay {
namespace {

// One request: connect, "status\n", the document up to the host's close.
bool AskHost(const std::string& path, std::string* doc, std::string* error) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    close(fd);
    *error = "the path is too long for a socket";
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  const char req[] = "status\n";
  if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  int64_t end = MonotonicMs() + 5000;
  char buf[4096];
  for (;;) {
    int64_t left = end - MonotonicMs();
    if (left <= 0) {
      *error = "no whole answer within 5 s";
      close(fd);
      return false;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    doc->append(buf, n);
    if (doc->size() > (4u << 20)) {
      *error = "the answer is larger than 4 MiB";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace

void RunLinkHealth(const CSettings& s, CShared* shared) {
  std::map<std::string, bool> links;
  std::string lastError;
  while (!shared->stop) {
    std::string doc, err;
    std::map<std::string, bool> seen;
    bool ok = AskHost(s.statusSocket, &doc, &err);
    if (ok && !ReadStatusLinks(doc, &seen, &err)) ok = false;
    if (ok) {
      for (auto& [m, on] : links) on = false;
      for (const auto& [name, on] : seen) links[name] = on;
      if (!lastError.empty())
        Say(Level::kInfo, "status: the host answers again on %s", s.statusSocket.c_str());
      lastError.clear();
    } else {
      for (auto& [m, on] : links) on = false;
      if (err != lastError) {
        Say(Level::kWarning, "status: no status from the host at %s (%s); every link counts as OFF",
            s.statusSocket.c_str(), err.c_str());
        lastError = err;
      }
    }
    shared->SetLinks(links);
    shared->statusAsked = true;
    for (int i = 0; i < s.statusSeconds * 10 && !shared->stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace relay
