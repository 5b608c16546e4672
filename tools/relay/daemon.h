// SPDX-License-Identifier: Apache-2.0
// `orvaldix-relay run`: the sinks, each on a thread of its own with its own
// connection to the outbox, the reconciling of LOG, the expiry of old rows,
// and the host's status for the link's health.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/relay/settings.h"

namespace relay {

// syslog's levels, as the host files its own lines: an error (something
// does not work until it is mended), a warning (a receiver away, a refusal,
// a row parked: something waits or may be lost), the rest.
enum class Level { kError = 3, kWarning = 4, kInfo = 6 };

// Said on stderr (the journal, under the unit) in one line; a warning with
// "warning: " before it. When stderr is the journal, "<N>" before the line
// gives it its priority (journalctl -p warning).
void Say(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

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

int RunDaemon(const CSettings& settings);

// The sinks, run until shared.stop.
void RunMqttSink(const CSettings& settings, CShared* shared, int waker);
void RunWebhookSink(const CSettings& settings, CShared* shared, int waker);
// The host's status: every few seconds, into shared's links.
void RunLinkHealth(const CSettings& settings, CShared* shared);

// Back-off: the n-th wait after a failure, doubling from one second up to
// `cap`, each a random 50..100 % of that so that many relays do not come
// back in step.
int64_t BackoffMs(int failures, int capSeconds);

// A trouble that lasts through many tries is said when it starts and then
// at most once a minute per cause, so that a receiver away for a day does
// not fill the journal. One per sink thread; not shared between threads.
class CTroubleWords {
 public:
  // True when `cause` (a stable name of the trouble, not its words, which
  // may vary from try to try) is to be said at `nowMs` (monotonic ms): the
  // first time, or a minute or more after it was last said.
  bool Due(const std::string& cause, int64_t nowMs);
  // Forgets every cause (the trouble is mended); true when one had been
  // said, so that the mending is said too.
  bool Mended();

 private:
  std::map<std::string, int64_t> saidAt_;
};

// Monotonic milliseconds, for waits and for CTroubleWords.
int64_t MonotonicMs();

}  // namespace relay
