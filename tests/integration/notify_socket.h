// SPDX-License-Identifier: Apache-2.0
// A notification socket as systemd makes it, for tests of a run under
// systemd (Type=notify): the test binds it and hands its path to the host
// as NOTIFY_SOCKET.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace testsupport {

// A notification socket as systemd makes it: datagrams, one message each.
class CNotifySocket {
 public:
  explicit CNotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~CNotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Reads messages until one holds `text`; false after `ms`. Every message
  // read is kept in messages().
  bool WaitFor(const std::string& text, int ms) {
    int64_t end = testsupport::NowMs() + ms;
    for (;;) {
      for (size_t i = seen_; i < messages_.size(); ++i)
        if (messages_[i].find(text) != std::string::npos) {
          seen_ = i + 1;
          return true;
        }
      seen_ = messages_.size();
      int64_t left = end - testsupport::NowMs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) messages_.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  // Reads messages until none holding `text` came for `quietMs`; false when
  // no such quiet came within `ms`.
  bool WaitForQuiet(const std::string& text, int quietMs, int ms) {
    const int64_t end = testsupport::NowMs() + ms;
    int64_t quietSince = testsupport::NowMs();
    for (;;) {
      const int64_t now = testsupport::NowMs();
      if (now - quietSince >= quietMs) return true;
      if (now >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      messages_.emplace_back(buf, static_cast<size_t>(n));
      seen_ = messages_.size();
      if (messages_.back().find(text) != std::string::npos) quietSince = testsupport::NowMs();
    }
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  size_t seen_ = 0;
  std::vector<std::string> messages_;
};

}  // namespace testsupport
