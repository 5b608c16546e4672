// SPDX-License-Identifier: Apache-2.0
// What a sink is: a kind the settings know (its row of SinkKinds(), in
// settings.cpp: its name, whether it runs without RELAY_SINKS, what its
// keys must hold) and the run entry its own file makes known, which
// `orvaldix-relay run` starts on a thread of its own. What every sink's
// thread uses is here too: the relay's monotonic clock, the back-off
// between tries, and how often a trouble that lasts is said.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tools/relay/say.h"

namespace relay {

struct CSettings;
class CShared;

// One row of SinkKinds(): what the settings know of a kind of sink.
struct CSinkKind {
  // Its word in RELAY_SINKS, and its name in the outbox (its cursor, its
  // parked rows), in status and in `resend --sink`.
  const char* name;
  // Whether it runs when RELAY_SINKS is not set.
  bool (*byDefault)(const CSettings& s);
  // What is wrong with the keys it needs, checked once every key is read:
  // "" or the words (KEY='VALUE' and why), without the file's name.
  std::string (*check)(const CSettings& s);
};

// A sink's run entry: runs until shared->stop, woken through `waker` (one
// eventfd of shared's) when rows may have come. A sink's file makes its
// entry known with one line of its own, at namespace scope:
//   const CSinkEntry kEntry("mqtt", RunMqtt);
// The rows of SinkKinds() are read by orvaldix-relay too, which links no
// sink: only orvaldix-relay-run has the entries.
class CSinkEntry {
 public:
  using Run = void (*)(const CSettings& s, CShared* shared, int waker);
  CSinkEntry(const char* kind, Run run);
  // The entry of `kind`, or nullptr when no file of this program made one
  // known.
  static Run Find(const std::string& kind);
};

// Monotonic milliseconds, for waits and for the words of a trouble.
int64_t MonotonicMs();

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

// The course of a trouble that a sink tries again: the tries that failed
// in a row, the back-off before the next, and whether this one is said.
// One per course of a sink's thread (the connection, the rows).
class CRetryCourse {
 public:
  enum class Said {
    kWhenNew,      // when its words differ from those said last
    kOnceAMinute,  // when its cause is new, and a minute after (CTroubleWords)
  };
  // `sink` begins every line said; the back-off goes up to `capSeconds`.
  CRetryCourse(const char* sink, int capSeconds, Said said);

  // A try failed: the wait before the next one, in ms.
  int64_t Failed();
  // The wait after `failures` tries without one that went through (a
  // course that knows better than its count: a stand-in try between).
  int64_t WaitAfter(int failures) const;
  int Failures() const { return failures_; }
  // The count starts again, what was said stays said (a course that
  // begins anew, such as the first try after the sink's start).
  void ForgetFailures() { failures_ = 0; }

  // Whether the trouble is said now: `cause` names it (for kWhenNew, its
  // words).
  bool Due(const std::string& cause);
  // "SINK: WORDS; trying again in W s (and on, backing off to CAP s)".
  void SayTryingAgain(Level level, const std::string& words, int64_t waitMs) const;

  // A try went through: the count starts again; true when a trouble had
  // been said, so that the mending is said too.
  bool Mended();

 private:
  const char* sink_;
  int capSeconds_;
  Said said_;
  int failures_ = 0;
  std::string lastSaid_;  // kWhenNew
  CTroubleWords words_;   // kOnceAMinute
};

}  // namespace relay
