// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/outbox.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace relay {
namespace {

class CStmt {
 public:
  CStmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~CStmt() { sqlite3_finalize(s_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  CStmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  CStmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return rc_ = sqlite3_step(s_); }
  int64_t Int(int col) { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(s_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s_, col)) : "";
  }
  int rc() const { return rc_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

int64_t Now() { return WallNow(); }

// A new outbox counts the .ALR files older than this before its making as
// seen: they are the events of before it (delivered by an earlier batch
// file, or by an outbox that was lost), never to be found in LOG again. None:
// a site switching from another batch file would otherwise publish that
// file's last events a second time, under ids its consumers never saw; an
// add that failed before any outbox existed is `import`'s to bring.
constexpr int64_t kNewOutboxLooksBack = 0;

// The events table's columns: identity tells two events of one name apart
// ('' for a row of before it, which stands for every event of its name);
// event_id is the object's id; module_seq its seq; only_sink names the one
// sink a copy sent again by resend is for (NULL: every sink). The defaults
// let a relay of before, started again on a migrated outbox, still add.
// The frames the log may hold before a process of its own (add) restarts
// it: about 16 adds, so that the next add's rebuilding of the log's index
// stays a few reads, however long the relay has been away.
constexpr int kShortLogFrames = 64;
// SQLite's own default, kept for every connection: the hook below takes
// the place of its automatic checkpoint.
constexpr int kAutoCheckpointFrames = 1000;

int CountFrames(void* me, sqlite3* db, const char* name, int frames) {
  *static_cast<int*>(me) = frames;
  if (frames >= kAutoCheckpointFrames)
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

constexpr char kEventColumns[] =
    "(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " module TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, added INTEGER NOT NULL,"
    " json TEXT NOT NULL, identity TEXT NOT NULL DEFAULT '', event_id TEXT NOT NULL DEFAULT '',"
    " module_seq INTEGER, only_sink TEXT);";

}  // namespace

COutbox::~COutbox() { sqlite3_close(db_); }

std::string COutbox::Error(const char* what, int rc) {
  std::string text = std::string(what) + " in the outbox " + file_ + ": " +
                     (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  int sys = db_ ? sqlite3_system_errno(db_) : 0;
  if (sys != 0) text += std::string(" (") + std::strerror(sys) + ")";
  if (rc == SQLITE_FULL || sys == ENOSPC || (db_ && sqlite3_errcode(db_) == SQLITE_FULL)) {
    text += " (the disk is full: free space under " + file_ + ")";
  }
  return text;
}

std::string COutbox::Exec(const char* sql, const char* what) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  return rc == SQLITE_OK ? "" : Error(what, rc);
}

std::string COutbox::Open(const std::string& file) {
  file_ = file;
  struct stat st;
  bool fresh = stat(file.c_str(), &st) != 0 || st.st_size == 0;
  int rc =
      sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return Error("cannot open", rc);
  // Each add is a process of its own: were it the last connection, its
  // close would checkpoint and remove the log (a handful of syncs, the
  // folder's among them), and the next add would make the log anew. The log
  // stays, and checkpoints happen as the log grows, in whichever writer.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_wal_hook(db_, &CountFrames, &logFrames_);
  // A new database is made at once or never: its switch to WAL needs the
  // file to itself, and what holds it then for more than moments is a
  // process still on the file that was there before (a relay that has not
  // yet noticed the outbox was truncated or replaced under it).
  sqlite3_busy_timeout(db_, fresh ? 5000 : 30000);
  std::string e = SetUp();
  if (!e.empty() && fresh && sqlite3_errcode(db_) == SQLITE_BUSY) {
    e += " (another process holds this new, empty outbox: a relay still on the file that "
         "was there before? it ends within a second of noticing)";
  }
  // The add of the batch file and the relay write at once: each waits for
  // the other's short transaction instead of failing.
  sqlite3_busy_timeout(db_, 30000);
  if (e.empty()) CheckFiles();
  return e;
}

// The schema: events (each stored event, and the copies of parked rows sent
// again, for one sink), the per-module counter behind `seq`, the sinks'
// cursors (with their connection's state) and their parked rows, the rows
// each sink delivered per module, and how far the outbox has come (the mark
// in LOG, the clock it trusted). user_version 3; a database of before is
// migrated in place, each step looking whether it was done (one of no
// identity, one row per module and name, keeps its rows).
std::string COutbox::SetUp() {
  // Synced at each commit, the log included: a row that add reported stored
  // survives a power cut.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    if (std::string e = Exec(sql); !e.empty()) return e;
  }
  auto version = [this] {
    CStmt v(db_, "PRAGMA user_version");
    return v.Step() == SQLITE_ROW ? v.Int(0) : -1;
  };
  if (version() == 3) return "";
  if (std::string e = Exec("BEGIN IMMEDIATE"); !e.empty()) return e;
  int64_t was = version();
  if (was == 3) return Commit("");
  bool fresh = false;
  if (was == 0) {
    CStmt cols(db_, "SELECT count(*) FROM pragma_table_info('events')");
    fresh = cols.Step() == SQLITE_ROW && cols.Int(0) == 0;
  }
  std::string e = Migrate();
  if (e.empty()) {
    e = Exec(
        (std::string("CREATE TABLE IF NOT EXISTS events") + kEventColumns +
         // One index serves both looks (by name; by module and name), so
         // that an add writes no more pages than before the module's counter.
         "CREATE UNIQUE INDEX IF NOT EXISTS events_event ON events(name, module, identity)"
         " WHERE only_sink IS NULL;"
         "CREATE TABLE IF NOT EXISTS modules(module TEXT PRIMARY KEY, last_seq INTEGER NOT NULL);"
         "CREATE TABLE IF NOT EXISTS sinks(sink TEXT PRIMARY KEY,"
         " cursor INTEGER NOT NULL DEFAULT 0,"
         " last_error TEXT, last_error_at INTEGER, last_ok_at INTEGER);"
         "CREATE TABLE IF NOT EXISTS parked(sink TEXT NOT NULL, seq INTEGER NOT NULL,"
         " at INTEGER NOT NULL, reason TEXT NOT NULL, PRIMARY KEY(sink, seq));"
         "CREATE TABLE IF NOT EXISTS progress(what TEXT PRIMARY KEY, value INTEGER NOT NULL);"
         "CREATE TABLE IF NOT EXISTS delivered(sink TEXT NOT NULL, module TEXT NOT NULL,"
         " rows INTEGER NOT NULL, PRIMARY KEY(sink, module));")
            .c_str());
  }
  if (e.empty()) e = MigrateSinks();
  // A new outbox starts from now: what LOG holds already counts as seen. An
  // outbox of before has no mark either: the relay gives it one (it knows
  // how far back LOG was looked at then).
  if (e.empty() && fresh) e = SetProgress("seen_up_to", Now() - kNewOutboxLooksBack);
  if (e.empty()) e = Exec("PRAGMA user_version=3");
  return Commit(e);
}

// The sinks' columns: the connection's state and since when,
// and the time of the last delivery (last_ok_at also moves on a connect and
// over parked rows).
std::string COutbox::MigrateSinks() {
  for (const char* column : {"connected", "connected_at", "delivered_at"}) {
    CStmt have(db_, "SELECT count(*) FROM pragma_table_info('sinks') WHERE name=?");
    have.Bind(1, std::string(column));
    if (have.Step() != SQLITE_ROW) return Error("cannot read", have.rc());
    if (have.Int(0) > 0) continue;
    std::string add = std::string("ALTER TABLE sinks ADD COLUMN ") + column + " INTEGER";
    if (std::string e = Exec(add.c_str()); !e.empty()) return e;
  }
  return "";
}

// The rows of before keep their numbers, objects and ids (<module>-<name>);
// their identity stays unknown (''), so that each still stands for every
// event of its name, as it did. The numbering goes on after the highest
// number ever given, as the cursors expect.
std::string COutbox::Migrate() {
  {
    CStmt cols(db_,
               "SELECT count(*), count(*) FILTER (WHERE name='identity')"
               " FROM pragma_table_info('events')");
    if (cols.Step() != SQLITE_ROW) return Error("cannot read", cols.rc());
    if (cols.Int(0) == 0 || cols.Int(1) > 0) return "";  // new, or migrated already
  }
  return Exec((std::string("CREATE TABLE events_new") + kEventColumns +
               "INSERT INTO events_new(seq, module, name, kind, added, json, event_id)"
               " SELECT seq, module, name, kind, added, json, module || '-' || name FROM events;"
               "CREATE TEMP TABLE last_seq AS SELECT max(seq) AS seq FROM"
               " (SELECT seq FROM sqlite_sequence WHERE name='events'"
               " UNION ALL SELECT max(seq) FROM events);"
               "DROP TABLE events;"
               "ALTER TABLE events_new RENAME TO events;"
               "DELETE FROM sqlite_sequence WHERE name='events';"
               "INSERT INTO sqlite_sequence(name, seq)"
               " SELECT 'events', seq FROM last_seq WHERE seq IS NOT NULL;"
               "DROP TABLE last_seq;")
                  .c_str());
}

std::string COutbox::Commit(std::string error) {
  if (error.empty()) error = Exec("COMMIT", "cannot commit");
  if (!error.empty() && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return error;
}

bool COutbox::Stored(const CEvent& ev) {
  CStmt have(db_,
             "SELECT 1 FROM events WHERE module=? AND name=? AND identity IN (?, '')"
             " AND only_sink IS NULL");
  have.Bind(1, ev.module).Bind(2, ev.name).Bind(3, ev.identity);
  return have.Step() == SQLITE_ROW;
}

std::string COutbox::Add(const CEvent& ev, const std::string& kind, bool* added) {
  *added = false;
  // An event stored already: a read, no write and no sync.
  if (Stored(ev)) return "";
  if (std::string e = Exec("BEGIN IMMEDIATE", "cannot store the event"); !e.empty()) return e;
  return Commit(Insert(ev, kind, added));
}

// In the add's transaction: the module's next number and the event's id,
// fixed here for every delivery to come. The first event of a name has the
// id <module>-<name>, as always; a later, different one of the same name
// (a clock set back) <module>-<name>-<seq>.
std::string COutbox::Insert(const CEvent& ev, const std::string& kind, bool* added) {
  if (Stored(ev)) return "";
  CStmt next(db_,
             "INSERT INTO modules(module, last_seq) VALUES(?, 1)"
             " ON CONFLICT(module) DO UPDATE SET last_seq=last_seq+1 RETURNING last_seq");
  next.Bind(1, ev.module);
  if (next.Step() != SQLITE_ROW) return Error("cannot store the event", next.rc());
  int64_t seq = next.Int(0);
  next.Step();
  CStmt named(db_, "SELECT 1 FROM events WHERE module=? AND name=? AND only_sink IS NULL");
  named.Bind(1, ev.module).Bind(2, ev.name);
  // <site>/<module>-<name>: the site has no '/' and the module none, so the
  // first '/' ends the site; every byte is printable ASCII, fit for a JSON
  // string, an MQTT payload and an HTTP header as it stands.
  std::string id = (ev.site.empty() ? "" : ev.site + "/") + ev.module + "-" + ev.name;
  if (named.Step() == SQLITE_ROW) id += "-" + std::to_string(seq);
  CStmt st(db_,
           "INSERT INTO events(module, name, kind, added, json, identity, event_id, module_seq)"
           " VALUES(?,?,?,?,?,?,?,?)");
  st.Bind(1, ev.module).Bind(2, ev.name).Bind(3, kind).Bind(4, Now());
  st.Bind(5, ev.Object(seq, id)).Bind(6, ev.identity).Bind(7, id).Bind(8, seq);
  if (st.Step() != SQLITE_DONE) return Error("cannot store the event", st.rc());
  *added = true;
  return "";
}

bool COutbox::HasEvent(const std::string& name, const std::string& identity) {
  // A file whose time has no nanoseconds (a copy that kept only the
  // seconds, as tar does) is the event of that second and size.
  std::string coarse = identity;
  if (size_t at = identity.find(".000000000:"); at != std::string::npos) {
    coarse = identity.substr(0, at) + ".%" + identity.substr(at + 10);
  }
  CStmt st(db_,
           "SELECT 1 FROM events WHERE name=? AND (identity IN (?, '') OR identity LIKE ?)"
           " AND only_sink IS NULL LIMIT 1");
  st.Bind(1, name).Bind(2, identity).Bind(3, coarse);
  return st.Step() == SQLITE_ROW;
}

std::vector<CRow> COutbox::After(int64_t cursor, int limit, std::string* error) {
  return After(sink_, cursor, limit, error);
}

std::vector<CRow> COutbox::After(const std::string& sink, int64_t cursor, int limit,
                                 std::string* error) {
  std::vector<CRow> out;
  CStmt st(db_,
           "SELECT seq, module, name, kind, added, json, event_id FROM events"
           " WHERE seq>? AND (only_sink IS NULL OR only_sink=?) ORDER BY seq LIMIT ?");
  st.Bind(1, cursor).Bind(2, sink).Bind(3, limit);
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    out.push_back(
        {st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Int(4), st.Text(5), st.Text(6)});
  }
  if (rc != SQLITE_DONE) *error = Error("cannot read", rc);
  return out;
}

int64_t COutbox::Cursor(const std::string& sink) {
  sink_ = sink;
  CStmt ins(db_, "INSERT OR IGNORE INTO sinks(sink) VALUES(?)");
  ins.Bind(1, sink).Step();
  CStmt st(db_, "SELECT cursor FROM sinks WHERE sink=?");
  st.Bind(1, sink);
  return st.Step() == SQLITE_ROW ? st.Int(0) : 0;
}

namespace {

// The sinks' own rows of the sinks table; other rows there (the MQTT
// session's marker) count no deliveries.
bool IsSink(const std::string& name) { return FindSinkKind(name) != nullptr; }

}  // namespace

std::string COutbox::SetCursor(const std::string& sink, int64_t cursor) {
  if (!IsSink(sink)) {
    CStmt st(db_, "UPDATE sinks SET cursor=? WHERE sink=?");
    st.Bind(1, cursor).Bind(2, sink);
    return st.Step() == SQLITE_DONE ? "" : Error("cannot advance the cursor", st.rc());
  }
  if (std::string e = Exec("BEGIN IMMEDIATE", "cannot advance the cursor"); !e.empty()) return e;
  // The rows passed (none when the cursor goes back to deliver again) that
  // the sink did not park: delivered.
  CStmt count(db_,
              "INSERT INTO delivered(sink, module, rows)"
              " SELECT ?1, module, count(*) FROM events"
              " WHERE seq>(SELECT cursor FROM sinks WHERE sink=?1) AND seq<=?2"
              " AND (only_sink IS NULL OR only_sink=?1)"
              " AND NOT EXISTS (SELECT 1 FROM parked p WHERE p.sink=?1 AND p.seq=events.seq)"
              " GROUP BY module"
              " ON CONFLICT(sink, module) DO UPDATE SET rows=rows+excluded.rows");
  count.Bind(1, sink).Bind(2, cursor);
  if (count.Step() != SQLITE_DONE)
    return Commit(Error("cannot count the delivered rows", count.rc()));
  bool delivered = sqlite3_changes(db_) > 0;
  CStmt st(db_,
           "UPDATE sinks SET cursor=?1, last_ok_at=?2,"
           " delivered_at=CASE WHEN ?3 THEN ?2 ELSE delivered_at END WHERE sink=?4");
  st.Bind(1, cursor).Bind(2, Now()).Bind(3, int64_t(delivered)).Bind(4, sink);
  if (st.Step() != SQLITE_DONE) return Commit(Error("cannot advance the cursor", st.rc()));
  return Commit("");
}

std::string COutbox::RecordConnected(const std::string& sink, bool connected) {
  CStmt st(db_,
           "UPDATE sinks SET connected=?1, connected_at=?2 WHERE sink=?3 AND connected IS NOT ?1");
  st.Bind(1, int64_t(connected)).Bind(2, Now()).Bind(3, sink);
  return st.Step() == SQLITE_DONE ? "" : Error("cannot record the connection", st.rc());
}

std::string COutbox::Claim(const std::function<std::string()>& lock) {
  if (std::string e = Exec("BEGIN IMMEDIATE", "cannot start on"); !e.empty()) return e;
  std::string e = lock();
  if (!e.empty()) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  CStmt st(db_, "UPDATE sinks SET connected=0, connected_at=? WHERE connected IS NOT 0");
  st.Bind(1, Now());
  return Commit(st.Step() == SQLITE_DONE ? "" : Error("cannot record the connection", st.rc()));
}

std::string COutbox::ReadSettled(const std::function<void()>& read) {
  if (std::string e = Exec("BEGIN IMMEDIATE", "cannot read"); !e.empty()) return e;
  read();
  return Commit("");
}

std::string COutbox::Park(const std::string& sink, int64_t seq, const std::string& reason) {
  CStmt st(db_, "INSERT OR REPLACE INTO parked(sink, seq, at, reason) VALUES(?,?,?,?)");
  st.Bind(1, sink).Bind(2, seq).Bind(3, Now()).Bind(4, reason);
  return st.Step() == SQLITE_DONE ? "" : Error("cannot park the row", st.rc());
}

std::string COutbox::RecordError(const std::string& sink, const std::string& error) {
  CStmt st(db_, "UPDATE sinks SET last_error=?, last_error_at=? WHERE sink=?");
  st.Bind(1, error).Bind(2, Now()).Bind(3, sink);
  return st.Step() == SQLITE_DONE ? "" : Error("cannot record the error", st.rc());
}

std::string COutbox::RecordOk(const std::string& sink) {
  CStmt st(db_, "UPDATE sinks SET last_ok_at=? WHERE sink=?");
  st.Bind(1, Now()).Bind(2, sink);
  return st.Step() == SQLITE_DONE ? "" : Error("cannot record", st.rc());
}

std::string COutbox::ClearError(const std::string& sink) {
  CStmt st(db_, "UPDATE sinks SET last_error=NULL WHERE sink=?");
  st.Bind(1, sink);
  return st.Step() == SQLITE_DONE ? "" : Error("cannot record", st.rc());
}

std::vector<CSinkState> COutbox::States(const std::vector<std::string>& sinks) {
  std::vector<CSinkState> out;
  for (const auto& sink : sinks) {
    CSinkState s;
    s.sink = sink;
    CStmt st(db_,
             "SELECT cursor, last_error, last_error_at, last_ok_at, connected, connected_at,"
             " delivered_at FROM sinks WHERE sink=?");
    st.Bind(1, sink);
    if (st.Step() == SQLITE_ROW) {
      s.cursor = st.Int(0);
      s.lastError = st.Text(1);
      s.lastErrorAt = st.Int(2);
      s.lastOkAt = st.Int(3);
      s.connected = st.Int(4) != 0;
      s.connectedAt = st.Int(5);
      s.deliveredAt = st.Int(6);
    }
    CStmt d(db_, "SELECT module, rows FROM delivered WHERE sink=? ORDER BY module");
    d.Bind(1, sink);
    while (d.Step() == SQLITE_ROW) s.delivered[d.Text(0)] = d.Int(1);
    CStmt w(db_,
            "SELECT count(*), min(added) FROM events"
            " WHERE seq>? AND (only_sink IS NULL OR only_sink=?)");
    w.Bind(1, s.cursor).Bind(2, sink);
    if (w.Step() == SQLITE_ROW) {
      s.waiting = w.Int(0);
      s.oldestAdded = w.Int(1);
    }
    CStmt p(db_, "SELECT count(*) FROM parked WHERE sink=?");
    p.Bind(1, sink);
    if (p.Step() == SQLITE_ROW) s.parked = p.Int(0);
    out.push_back(s);
  }
  return out;
}

int64_t COutbox::PendingOf(const std::string& module, const std::vector<std::string>& sinks) {
  int64_t low = INT64_MAX;
  for (const auto& s : States(sinks)) low = std::min(low, s.cursor);
  if (sinks.empty()) return 0;
  CStmt st(db_, "SELECT count(*) FROM events WHERE seq>? AND module=?");
  st.Bind(1, low).Bind(2, module);
  return st.Step() == SQLITE_ROW ? st.Int(0) : 0;
}

std::vector<std::string> COutbox::Modules() {
  std::vector<std::string> out;
  CStmt st(db_, "SELECT DISTINCT module FROM events ORDER BY module");
  while (st.Step() == SQLITE_ROW) out.push_back(st.Text(0));
  return out;
}

int64_t COutbox::Rows() {
  CStmt st(db_, "SELECT count(*) FROM events");
  return st.Step() == SQLITE_ROW ? st.Int(0) : 0;
}

int64_t COutbox::Expire(const std::vector<std::string>& sinks, int days, std::string* error) {
  int64_t low = INT64_MAX;
  for (const auto& sink : sinks) low = std::min(low, Cursor(sink));
  if (sinks.empty()) return 0;
  CStmt st(db_, "DELETE FROM events WHERE seq<=? AND added<?");
  st.Bind(1, low).Bind(2, Now() - int64_t(days) * 86400);
  if (st.Step() != SQLITE_DONE) {
    *error = Error("cannot remove old rows", st.rc());
    return -1;
  }
  int64_t n = sqlite3_changes(db_);
  CStmt p(db_, "DELETE FROM parked WHERE seq NOT IN (SELECT seq FROM events)");
  p.Step();
  return n;
}

std::string COutbox::Progress(const char* what, int64_t* value) {
  CStmt st(db_, "SELECT value FROM progress WHERE what=?");
  st.Bind(1, std::string(what));
  int rc = st.Step();
  if (rc == SQLITE_ROW) {
    *value = st.Int(0);
    return "";
  }
  return rc == SQLITE_DONE ? "none" : Error("cannot read", rc);
}

std::string COutbox::SetProgress(const char* what, int64_t value) {
  CStmt st(db_, "INSERT OR REPLACE INTO progress(what, value) VALUES(?, ?)");
  st.Bind(1, std::string(what)).Bind(2, value);
  return st.Step() == SQLITE_DONE ? "" : Error("cannot record", st.rc());
}

int64_t COutbox::Mark() {
  int64_t v = -1;
  return Progress("seen_up_to", &v).empty() ? v : -1;
}

std::string COutbox::SetMark(int64_t mark) { return SetProgress("seen_up_to", mark); }

bool COutbox::TrustedClock(int64_t* wall, int64_t* boot) {
  return Progress("clock_wall", wall).empty() && Progress("clock_boot", boot).empty();
}

std::string COutbox::SetTrustedClock(int64_t wall, int64_t boot) {
  if (std::string e = Exec("BEGIN IMMEDIATE", "cannot record the clock"); !e.empty()) return e;
  std::string e = SetProgress("clock_wall", wall);
  if (e.empty()) e = SetProgress("clock_boot", boot);
  return Commit(e);
}

int64_t COutbox::NewestAdded() {
  CStmt st(db_, "SELECT max(added) FROM events");
  return st.Step() == SQLITE_ROW ? st.Int(0) : 0;
}

std::vector<std::string> COutbox::UndeliveredNames(const std::vector<std::string>& sinks,
                                                   std::string* error) {
  std::vector<std::string> out;
  for (const auto& state : States(sinks)) {
    CStmt st(db_,
             "SELECT name FROM events WHERE seq>?1 AND (only_sink IS NULL OR only_sink=?2)"
             " UNION SELECT e.name FROM parked p JOIN events e ON e.seq=p.seq WHERE p.sink=?2");
    st.Bind(1, state.cursor).Bind(2, state.sink);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) out.push_back(st.Text(0));
    if (rc != SQLITE_DONE) *error = Error("cannot read", rc);
  }
  return out;
}

bool COutbox::Changed() {
  CStmt st(db_, "PRAGMA data_version");
  int64_t v = st.Step() == SQLITE_ROW ? st.Int(0) : -1;
  bool changed = v != dataVersion_;
  dataVersion_ = v;
  return changed;
}

std::string COutbox::Resend(const std::string& sink, const std::string& id,
                            std::vector<std::string>* queued) {
  if (std::string e = Exec("BEGIN IMMEDIATE", "cannot queue the parked rows"); !e.empty()) {
    return e;
  }
  CStmt sel(db_,
            "SELECT p.sink, p.seq, e.event_id FROM parked p JOIN events e ON e.seq=p.seq"
            " WHERE (?1='' OR p.sink=?1) AND (?2='' OR e.event_id=?2) ORDER BY p.seq, p.sink");
  sel.Bind(1, sink).Bind(2, id);
  std::vector<std::pair<std::string, int64_t>> rows;
  while (sel.Step() == SQLITE_ROW) {
    rows.emplace_back(sel.Text(0), sel.Int(1));
    queued->push_back(sel.Text(0) + " " + sel.Text(2));
  }
  std::string e = sel.rc() == SQLITE_DONE ? "" : Error("cannot read", sel.rc());
  for (size_t i = 0; i < rows.size() && e.empty(); ++i) {
    CStmt copy(db_,
               "INSERT INTO events(module, name, kind, added, json, identity, event_id,"
               " module_seq, only_sink) SELECT module, name, kind, ?, json, identity, event_id,"
               " module_seq, ? FROM events WHERE seq=?");
    copy.Bind(1, Now()).Bind(2, rows[i].first).Bind(3, rows[i].second);
    CStmt gone(db_, "DELETE FROM parked WHERE sink=? AND seq=?");
    gone.Bind(1, rows[i].first).Bind(2, rows[i].second);
    if (copy.Step() != SQLITE_DONE || gone.Step() != SQLITE_DONE) {
      e = Error("cannot queue the parked row again", sqlite3_errcode(db_));
    }
  }
  if (!e.empty()) queued->clear();
  return Commit(e);
}

std::string COutbox::CheckFiles() {
  const char* suffix[3] = {"", "-wal", "-shm"};
  for (int i = 0; i < 3; ++i) {
    std::string path = file_ + suffix[i];
    CFileId& was = files_[i];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      if (was.seen) return path + " was removed";
      continue;
    }
    if (!was.seen) {
      was = {true, st.st_dev, st.st_ino, st.st_size};
      continue;
    }
    if (st.st_dev != was.dev || st.st_ino != was.ino) return path + " was replaced by another file";
    if (st.st_size < was.size) {
      return path + " was truncated (" + std::to_string(was.size) + " bytes, now " +
             std::to_string(st.st_size) + ")";
    }
    was.size = st.st_size;
  }
  return "";
}

void COutbox::KeepLogShort() {
  if (logFrames_ <= kShortLogFrames) return;
  // Without waiting: a relay that reads now keeps the log in step itself.
  sqlite3_busy_timeout(db_, 0);
  int log = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done);
  // Every frame is in the database now: the next write starts the log over
  // (a new salt, so that the frames behind it are not read again). Setting
  // the version it has writes page 1 and nothing else.
  if (rc == SQLITE_OK && log > 0 && done == log) Exec("PRAGMA user_version=2");
  sqlite3_busy_timeout(db_, 30000);
}

std::string COutbox::Backup(const std::string& file) {
  sqlite3* to = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string err;
  if (rc == SQLITE_OK) {
    sqlite3_backup* b = sqlite3_backup_init(to, "main", db_, "main");
    if (b) {
      // All pages in one step: one read transaction, so the copy is the
      // outbox of one moment even while the relay writes.
      do {
        rc = sqlite3_backup_step(b, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
      } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
      rc = sqlite3_backup_finish(b);
    } else {
      rc = sqlite3_errcode(to);
    }
  }
  if (rc != SQLITE_OK) {
    err = std::string("cannot write the backup ") + file + ": " +
          (to ? sqlite3_errmsg(to) : sqlite3_errstr(rc));
    int sys = to ? sqlite3_system_errno(to) : 0;
    if (sys != 0) err += std::string(" (") + std::strerror(sys) + ")";
  }
  // A copy of its own: one file, no log beside it once closed.
  if (err.empty()) sqlite3_exec(to, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  sqlite3_close(to);
  return err;
}

std::string WakeSocketPath(const CSettings& s) { return s.database + ".wake"; }

void SendWake(const CSettings& s) {
  std::string path = WakeSocketPath(s);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return;  // the relay finds the row at its next look
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sendto(fd, "w", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

}  // namespace relay
