// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/outbox.h"

#include <sys/socket.h>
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

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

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

std::string COutbox::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  return rc == SQLITE_OK ? "" : Error("cannot set up", rc);
}

std::string COutbox::Open(const std::string& file) {
  file_ = file;
  int rc =
      sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return Error("cannot open", rc);
  // The add of the batch file and the relay write at once: each waits for
  // the other's short transaction instead of failing.
  sqlite3_busy_timeout(db_, 30000);
  // Each add is a process of its own: were it the last connection, its
  // close would checkpoint and remove the log (a handful of syncs, the
  // folder's among them), and the next add would make the log anew. The log
  // stays, and checkpoints happen as the log grows, in whichever writer.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Synced at each commit, the log included: a row that add reported stored
  // survives a power cut.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    std::string e = Exec(sql);
    if (!e.empty()) return e;
  }
  return Exec(
      "CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      " module TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, added INTEGER NOT NULL,"
      " json TEXT NOT NULL, UNIQUE(module, name));"
      "CREATE INDEX IF NOT EXISTS events_name ON events(name);"
      "CREATE TABLE IF NOT EXISTS sinks(sink TEXT PRIMARY KEY, cursor INTEGER NOT NULL DEFAULT 0,"
      " last_error TEXT, last_error_at INTEGER, last_ok_at INTEGER);"
      "CREATE TABLE IF NOT EXISTS parked(sink TEXT NOT NULL, seq INTEGER NOT NULL,"
      " at INTEGER NOT NULL, reason TEXT NOT NULL, PRIMARY KEY(sink, seq));");
}

std::string COutbox::Add(const CEvent& ev, const std::string& kind, bool* added) {
  // An event stored already: a read, no write and no sync.
  {
    CStmt have(db_, "SELECT 1 FROM events WHERE module=? AND name=?");
    have.Bind(1, ev.module).Bind(2, ev.name);
    if (have.Step() == SQLITE_ROW) {
      *added = false;
      return "";
    }
  }
  CStmt st(db_, "INSERT OR IGNORE INTO events(module, name, kind, added, json) VALUES(?,?,?,?,?)");
  st.Bind(1, ev.module).Bind(2, ev.name).Bind(3, kind).Bind(4, Now()).Bind(5, ev.json);
  if (st.Step() != SQLITE_DONE) return Error("cannot store the event", st.rc());
  *added = sqlite3_changes(db_) > 0;
  return "";
}

bool COutbox::HasName(const std::string& name) {
  CStmt st(db_, "SELECT 1 FROM events WHERE name=? LIMIT 1");
  st.Bind(1, name);
  return st.Step() == SQLITE_ROW;
}

std::vector<CRow> COutbox::After(int64_t cursor, int limit, std::string* error) {
  std::vector<CRow> out;
  CStmt st(
      db_,
      "SELECT seq, module, name, kind, added, json FROM events WHERE seq>? ORDER BY seq LIMIT ?");
  st.Bind(1, cursor).Bind(2, limit);
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    out.push_back({st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Int(4), st.Text(5)});
  }
  if (rc != SQLITE_DONE) *error = Error("cannot read", rc);
  return out;
}

int64_t COutbox::Cursor(const std::string& sink) {
  CStmt ins(db_, "INSERT OR IGNORE INTO sinks(sink) VALUES(?)");
  ins.Bind(1, sink).Step();
  CStmt st(db_, "SELECT cursor FROM sinks WHERE sink=?");
  st.Bind(1, sink);
  return st.Step() == SQLITE_ROW ? st.Int(0) : 0;
}

std::string COutbox::SetCursor(const std::string& sink, int64_t cursor) {
  CStmt st(db_, "UPDATE sinks SET cursor=?, last_ok_at=? WHERE sink=?");
  st.Bind(1, cursor).Bind(2, Now()).Bind(3, sink);
  return st.Step() == SQLITE_DONE ? "" : Error("cannot advance the cursor", st.rc());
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
    CStmt st(db_, "SELECT cursor, last_error, last_error_at, last_ok_at FROM sinks WHERE sink=?");
    st.Bind(1, sink);
    if (st.Step() == SQLITE_ROW) {
      s.cursor = st.Int(0);
      s.lastError = st.Text(1);
      s.lastErrorAt = st.Int(2);
      s.lastOkAt = st.Int(3);
    }
    CStmt w(db_, "SELECT count(*), min(added) FROM events WHERE seq>?");
    w.Bind(1, s.cursor);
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

bool COutbox::Changed() {
  CStmt st(db_, "PRAGMA data_version");
  int64_t v = st.Step() == SQLITE_ROW ? st.Int(0) : -1;
  bool changed = v != dataVersion_;
  dataVersion_ = v;
  return changed;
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
