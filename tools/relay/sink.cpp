// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/sink.h"

#include <time.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace relay {

namespace {

// Filled before main by the sinks' files; read once the settings are.
std::vector<std::pair<std::string, CSinkEntry::Run>>& Entries() {
  // Built on first use, so an entry constructed before main in another file finds it ready
  // whatever the order of initialization.
  static std::vector<std::pair<std::string, CSinkEntry::Run>> entries;
  return entries;
}

}  // namespace

CSinkEntry::CSinkEntry(const char* kind, Run run) { Entries().emplace_back(kind, run); }

CSinkEntry::Run CSinkEntry::Find(const std::string& kind) {
  for (const auto& [name, run] : Entries()) {
    if (name == kind) return run;
  }
  return nullptr;
}

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t BackoffMs(int failures, int capSeconds) {
  // One generator per thread, so sinks draw without a lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  int64_t base = 1000;
  // With a cap of 30 s, failures 1, 2 and 3 give 1000, 2000 and 4000 ms; the sixth gives 32000,
  // cut to 30000 below. Stopping at the cap also keeps a large count from overflowing.
  for (int i = 1; i < failures && base < capSeconds * 1000LL; ++i) base *= 2;
  base = std::min<int64_t>(base, capSeconds * 1000LL);
  std::uniform_int_distribution<int64_t> d(base / 2, base);
  return d(rng);
}

bool CTroubleWords::Due(const std::string& cause, int64_t nowMs) {
  // A minute: often enough that a reader of the journal sees the trouble
  // still lasts, seldom enough that retries every second say it 60 times less.
  constexpr int64_t kEveryMs = 60000;
  auto it = saidAt_.find(cause);
  // A silenced call leaves the stored time alone, so the minute runs from the last saying: said at
  // 0, silent at 59999, due at 60000.
  if (it != saidAt_.end() && nowMs - it->second < kEveryMs) return false;
  saidAt_[cause] = nowMs;
  return true;
}

bool CTroubleWords::Mended() {
  bool said = !saidAt_.empty();
  saidAt_.clear();
  return said;
}

CRetryCourse::CRetryCourse(const char* sink, int capSeconds, Said said)
    : sink_(sink), capSeconds_(capSeconds), said_(said) {}

int64_t CRetryCourse::Failed() { return BackoffMs(++failures_, capSeconds_); }

int64_t CRetryCourse::WaitAfter(int failures) const { return BackoffMs(failures, capSeconds_); }

bool CRetryCourse::Due(const std::string& cause) {
  if (said_ == Said::kOnceAMinute) return words_.Due(cause, MonotonicMs());
  // Only the last words are kept, so causes that alternate A, B, A are said all three times.
  if (cause == lastSaid_) return false;
  lastSaid_ = cause;
  return true;
}

void CRetryCourse::SayTryingAgain(Level level, const std::string& words, int64_t waitMs) const {
  Say(level, "%s: %s; trying again in %.1f s (and on, backing off to %d s)", sink_, words.c_str(),
      waitMs / 1000.0, capSeconds_);
}

bool CRetryCourse::Mended() {
  failures_ = 0;
  if (said_ == Said::kOnceAMinute) return words_.Mended();
  // Clearing the words lets the same trouble be said afresh when it returns.
  bool said = !lastSaid_.empty();
  lastSaid_.clear();
  return said;
}

}  // namespace relay
