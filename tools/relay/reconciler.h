// SPDX-License-Identifier: Apache-2.0
// The reconciling of LOG: the events whose add never ran, found in the
// host's event files and added to the outbox late.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/relay/outbox.h"
#include "tools/relay/settings.h"
#include "tools/relay/shared.h"

namespace relay {

// Seconds since the boot, suspend included: a clock no one sets.
int64_t BootSeconds();

class CReconciler {
 public:
  CReconciler(const CSettings& s, CShared* shared, COutbox* box)
      : s_(s), shared_(shared), box_(box) {}

  ~CReconciler();

  // Adds every .ALR of LOG that has no row and is newer than the outbox's
  // mark: an event whose add never ran (the host killed between the ACK and
  // the batch file, a power cut). What is at or below the mark is of before
  // the outbox (or was stored and has expired): said, and left to import.
  // LOG is looked through whole at the start, after inotify lost events and
  // when LOG is replaced; else only the files inotify named since (a site's
  // LOG holds the events of years).
  // The clock went back: the events written from now on have times below
  // the mark, and one whose add did not run would be taken for one of
  // before the outbox. The mark comes back with the clock (to a moment
  // before the step was seen), and every file is looked at again.
  void ClockSteppedBack(time_t now);

  int Run();

 private:
  enum Outcome { kLeft, kAdded, kStop, kWait };

  // The main loop reads the clock at least once a second; a step is seen
  // within that and a little more on a busy machine.
  static constexpr int64_t kStepSeenWithin = 5;

  // What one pass saw: the newest file time accounted for, and the files
  // without a row at or below the mark.
  struct CPass {
    int64_t newest = 0;
    std::vector<std::string> older;
  };

  // LOG under watch: a new event's file is named to the relay when it is
  // linked (the plug-in links a nameless file: IN_CREATE), renamed
  // (IN_MOVED_TO), written and closed, or its time set (IN_ATTRIB). A LOG
  // other than the one watched (replaced, removed, renamed) is watched anew
  // and looked through whole.
  void Watch(const std::string& folder, const std::string& dir);

  void NoWatch(const char* what, int err);

  // The names inotify gave since the last pass.
  void TakeEvents();

  void SayFullLook(const std::string& folder, size_t files, bool complete);

  // The mark, read once; an outbox of before it gets one that finds what
  // the relay of before would have found (the retention's days back).
  bool MarkKnown(time_t now);

  // One file of LOG: added when it is due and this event (its name and its
  // file's identity: a clock set back names a new event as an old one) has
  // no row yet. kStop when the outbox refuses the row (tried again at the
  // next look).
  Outcome Reconcile(const std::string& folder, const std::string& f, time_t now);

  // True for a file that is old enough, newer than the mark, young enough
  // and has no row; a file that will never be due again is not looked at
  // again.
  enum Verdict { kNotDue, kDue, kInGrace };
  Verdict Due(const std::string& rel, const std::string& file, const std::string& seen,
              const std::string& identity, time_t now);

  time_t Grace() const { return std::max(10, 2 * s_.reconcileSeconds); }

  // The files of before the outbox, in one line per pass that found any.
  void SayOlder(const std::string& folder);

  Outcome Add(const std::string& folder, const std::string& f, const std::string& seen,
              int64_t key);

  // The site's only module: MODULE= of the settings, else the one module
  // the host runs, else the one batch file of the site (<MODULE>.BAT), else
  // the one module of the outbox; "unknown" when the site has several or
  // none is known.
  std::string Module();

  const CSettings& s_;
  CShared* shared_;
  COutbox* box_;
  std::set<std::string> checked_;             // "<name> <identity>" of the files done with
  std::map<std::string, int64_t> firstSeen_;  // of the files in the grace: boot seconds
  int64_t mark_ = -1;                         // the outbox's, once read
  CPass pass_;
  bool warnedUnknown_ = false;
  int inotify_ = -1;
  int watch_ = -1;
  bool noInotify_ = false;
  bool noWatchSaid_ = false;
  bool needFull_ = true;
  std::string watched_;  // the folder's name as watched, with its identity
  dev_t watchedDev_ = 0;
  ino_t watchedIno_ = 0;
  std::string fullReason_ = "at the start";
  int fullLooks_ = 0;
  std::set<std::string> pending_;  // named by inotify (or in the grace), to look at
};

}  // namespace relay
