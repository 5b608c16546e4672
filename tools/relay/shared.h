// SPDX-License-Identifier: Apache-2.0
// What the threads of `orvaldix-relay run` share: the link of each module
// as the host's status tells it, the wake-ups, and the stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace relay {

// What the threads share: the link of each module as the host's status
// tells it, and the wake-ups.
class CShared {
 public:
  CShared();
  ~CShared();
  // An eventfd for one sink; Wake() makes every one readable.
  int NewWaker();
  void Wake();
  static void Drain(int fd);

  void SetLinks(const std::map<std::string, bool>& links);
  std::map<std::string, bool> Links(uint64_t* generation);

  std::atomic<bool> stop{false};
  // Set once the host's status was asked for the first time (answered or
  // not): the reconciling names the site's module from it.
  std::atomic<bool> statusAsked{false};

 private:
  std::mutex mu_;
  std::vector<int> wakers_;
  std::map<std::string, bool> links_;
  uint64_t generation_ = 0;
};

}  // namespace relay
