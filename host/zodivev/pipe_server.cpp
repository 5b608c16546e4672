// SPDX-License-Identifier: Apache-2.0
// The pipe serving thread of each module.
#include "host/zodivev/pipe_server.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "frame/host/zodivev.h"

namespace zodivev {
namespace {

// DllLoop returns 0 only when no client could be taken. That can last (no
// descriptors left): wait before the next try instead of spinning, longer
// each time, and at once again after a served client.
constexpr int kFirstBackoffMs = 100;
constexpr int kLongestBackoffMs = 2000;

std::mutex& ServedLock() {
  static std::mutex lock;
  return lock;
}
std::vector<CPipeService*>& Served() {
  static std::vector<CPipeService*>* served = new std::vector<CPipeService*>;
  return *served;
}

void Serve(CPipeService* service, DllLoopFn loop) {
  int backoff = kFirstBackoffMs;
  while (!service->IsClosed()) {
    if (loop(service) != 0) {
      backoff = kFirstBackoffMs;
      continue;
    }
    if (service->IsClosed()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
    backoff = std::min(backoff * 2, kLongestBackoffMs);
  }
}

}  // namespace

bool ServePipe(CPipeService* service, DllLoopFn loop, std::string* error) {
  if (!service->Listen(error)) return false;
  try {
    std::thread(Serve, service, loop).detach();
  } catch (const std::system_error& e) {
    *error = std::string("cannot start the pipe thread: ") + e.what();
    service->Close();
    return false;
  }
  std::lock_guard<std::mutex> guard(ServedLock());
  Served().push_back(service);
  return true;
}

void ClosePipes() {
  std::lock_guard<std::mutex> guard(ServedLock());
  for (CPipeService* service : Served()) service->Close();
}

}  // namespace zodivev
