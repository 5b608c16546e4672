// SPDX-License-Identifier: Apache-2.0
// The outbox: one SQLite database per site (WAL, every commit synced). Each
// event is one row, numbered in the order it came (and, per module, by the
// `seq` of its object); each sink has its own cursor, the last row it has
// done with (delivered, or parked when its receiver refused it for good). A
// parked row sent again is a copy at the end for the one sink that parked it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/relay/event_files.h"
#include "tools/relay/settings.h"

namespace relay {

struct CRow {
  int64_t seq = 0;
  std::string module;
  std::string name;
  std::string kind;  // "event" | "watchdog"
  int64_t added = 0;
  std::string json;
  std::string id;  // the object's id, fixed when it was stored
};

struct CSinkState {
  std::string sink;
  int64_t cursor = 0;
  int64_t waiting = 0;
  int64_t oldestAdded = 0;  // 0: none waiting
  int64_t parked = 0;
  std::string lastError;
  int64_t lastErrorAt = 0;
  int64_t lastOkAt = 0;
  // As the sink's thread last recorded it, and since when; what a relay
  // that no longer runs recorded means nothing.
  bool connected = false;
  int64_t connectedAt = 0;
  int64_t deliveredAt = 0;                   // 0: nothing delivered yet
  std::map<std::string, int64_t> delivered;  // rows delivered, per module
};

class COutbox {
 public:
  COutbox() = default;
  ~COutbox();
  COutbox(const COutbox&) = delete;
  COutbox& operator=(const COutbox&) = delete;

  // Opens (and makes) the database. "" or what went wrong.
  std::string Open(const std::string& file);

  // Stores the row; *added false when the same event (module, name and
  // identity) was there already. "" or what went wrong (a full disk named as
  // such).
  std::string Add(const CEvent& ev, const std::string& kind, bool* added);
  // Whether this event (name and identity) is stored under any module.
  bool HasEvent(const std::string& name, const std::string& identity);

  // Rows after `cursor` for `sink` (every sink's, and the copies sent again
  // to it alone), at most `limit`, in order.
  std::vector<CRow> After(const std::string& sink, int64_t cursor, int limit, std::string* error);
  // The same for the sink whose Cursor() this connection asked last.
  std::vector<CRow> After(int64_t cursor, int limit, std::string* error);
  // The sink's cursor (made at 0: every row kept is still to go).
  int64_t Cursor(const std::string& sink);
  // Moves the cursor; for a sink, the rows it passes that were not parked
  // count as delivered, per module, in the same transaction (one sync).
  std::string SetCursor(const std::string& sink, int64_t cursor);
  // The sink's connection for status, and since when; written only when it
  // changes.
  std::string RecordConnected(const std::string& sink, bool connected);
  // A relay's start: `lock` (a try at its own lock against a second relay:
  // "" when taken, else why not) is made under the outbox's write lock, and
  // every sink counts as disconnected before that write lock is let go. A
  // status that finds the relay's lock held and reads under ReadSettled() so
  // never reads the connected state an earlier relay left behind.
  std::string Claim(const std::function<std::string()>& lock);
  // `read` once no writer holds the outbox (status, after seeing a relay's
  // lock held). "" or what went wrong.
  std::string ReadSettled(const std::function<void()>& read);
  std::string Park(const std::string& sink, int64_t seq, const std::string& reason);
  std::string RecordError(const std::string& sink, const std::string& error);
  std::string RecordOk(const std::string& sink);
  // The sink's trouble is mended: status shows no error; when it last
  // failed is kept for the metrics.
  std::string ClearError(const std::string& sink);

  std::vector<CSinkState> States(const std::vector<std::string>& sinks);
  // Rows of `module` that not every sink has done with.
  int64_t PendingOf(const std::string& module, const std::vector<std::string>& sinks);
  std::vector<std::string> Modules();
  int64_t Rows();

  // Removes rows that every sink has done with and that are older than
  // `days`; returns the count removed, -1 on error.
  int64_t Expire(const std::vector<std::string>& sinks, int days, std::string* error);

  // How far the outbox has come in LOG: every .ALR whose file time is at or
  // below the mark is stored, was added, or stood there when the outbox was
  // made (an event of before it, delivered by import alone). -1 when an
  // outbox of before the mark has none yet.
  int64_t Mark();
  std::string SetMark(int64_t mark);
  // The wall clock and the boot clock (CLOCK_BOOTTIME) as the relay last
  // read them while it trusted the wall clock; false when never.
  bool TrustedClock(int64_t* wall, int64_t* boot);
  std::string SetTrustedClock(int64_t wall, int64_t boot);
  // When the newest row was added (0: none).
  int64_t NewestAdded();

  // The names of the events that some sink of `sinks` has yet to deliver
  // (after its cursor, or parked by it); prune-log keeps their files.
  std::vector<std::string> UndeliveredNames(const std::vector<std::string>& sinks,
                                            std::string* error);

  // Changes made by another connection since the last call.
  bool Changed();

  // Queues the parked rows of `sink` ("" every sink) of event `id` ("" every
  // one) again: a copy at the end for that sink alone, the parked entry
  // removed. *queued: "sink id" of each.
  std::string Resend(const std::string& sink, const std::string& id,
                     std::vector<std::string>* queued);

  // Keeps the log short for the next process: called by the commands that
  // are a process each (add). With no other connection open, each one
  // rebuilds the log's index from every frame in the log, and, a process
  // after the one that checkpointed, starts over from none backfilled, so
  // the log is never restarted and grows with every add. Once the log holds
  // more than a bound, it is checkpointed and restarted here (the file keeps
  // its size: the relay takes a shorter log for a truncated one).
  void KeepLogShort();

  // A consistent copy of the outbox into `file` (the log's rows too), made
  // with SQLite's online backup while the relay may write. "" or what went
  // wrong.
  std::string Backup(const std::string& file);

  // "" while the database and its -wal and -shm are the files opened (same
  // device and inode, not shorter), else what happened to which.
  std::string CheckFiles();

 private:
  struct CFileId {
    bool seen = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
  };
  std::string Exec(const char* sql, const char* what = "cannot set up");
  std::string Error(const char* what, int rc);
  std::string SetUp();
  std::string Migrate();
  std::string Progress(const char* what, int64_t* value);
  std::string SetProgress(const char* what, int64_t value);
  std::string MigrateSinks();
  std::string Insert(const CEvent& ev, const std::string& kind, bool* added);
  bool Stored(const CEvent& ev);
  std::string Commit(std::string error);

  sqlite3* db_ = nullptr;
  std::string file_;
  std::string sink_;  // the last asked for by Cursor()
  int64_t dataVersion_ = -1;
  int logFrames_ = 0;  // in the log after this connection's last commit
  CFileId files_[3];   // the database, -wal, -shm
};

// The wake-up datagram socket beside the database: `add` tells the relay
// of a new row at once (best effort: the relay also looks every few
// seconds).
std::string WakeSocketPath(const CSettings& settings);
void SendWake(const CSettings& settings);

}  // namespace relay
