// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/shared.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace relay {

CShared::CShared() = default;
CShared::~CShared() {
  // NewWaker() leaves ownership here: a sink must neither close its descriptor nor use it after
  // this.
  for (int fd : wakers_) close(fd);
}

int CShared::NewWaker() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard<std::mutex> lock(mu_);
  wakers_.push_back(fd);
  return fd;
}

void CShared::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : wakers_) {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // a full counter is a wake-up all the same
  }
}

void CShared::Drain(int fd) {
  uint64_t v;
  // One read resets the counter, so three Wake() calls before it end as one wake-up.
  ssize_t n = read(fd, &v, sizeof v);
  (void)n;
}

void CShared::SetLinks(const std::map<std::string, bool>& links) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (links == links_) return;
    links_ = links;
    ++generation_;
  }
  // Outside the block above, since Wake() locks mu_ itself and std::mutex is not recursive.
  Wake();
}

std::map<std::string, bool> CShared::Links(uint64_t* generation) {
  std::lock_guard<std::mutex> lock(mu_);
  *generation = generation_;
  return links_;
}

}  // namespace relay
