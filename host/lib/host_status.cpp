// SPDX-License-Identifier: Apache-2.0
// What the host knows of each module and port, and the status document that
// the status socket answers with.
#include "host/lib/host_status.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host/lib/civil_days.h"
#include "host/lib/json_text.h"
#include "host/lib/panel_text.h"
#include "host/lib/port_state.h"
#include "host/lib/status_socket.h"

namespace zodivev {
namespace hoststatus {

int64_t NowUnixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- The port's tally ---------------------------------------------------------

void CPortTally::Device(const std::string& device) {
  std::lock_guard<std::mutex> guard(lock_);
  device_ = device;
}

void CPortTally::Opened() {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_ == "open") return;
  if (everOpen_) ++reopens_;
  everOpen_ = true;
  state_ = "open";
  reason_.clear();
  sinceUs_ = NowUnixMicros();
}

void CPortTally::Waiting(const std::string& reason) {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_ == "waiting" && reason_ == reason) return;
  // A new reason while waiting is the same wait: its start stays.
  if (state_ != "waiting") sinceUs_ = NowUnixMicros();
  state_ = "waiting";
  reason_ = reason;
}

void CPortTally::Failed(const std::string& reason) {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = "failed";
  reason_ = reason;
  sinceUs_ = NowUnixMicros();
}

void CPortTally::Read(int count) {
  if (count <= 0) return;
  bytesRead_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
  lastReadUs_.store(NowUnixMicros(), std::memory_order_relaxed);
}

void CPortTally::Written(int count) {
  if (count <= 0) return;
  bytesWritten_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
  lastWrittenUs_.store(NowUnixMicros(), std::memory_order_relaxed);
}

void CPortTally::FrameAcked(int64_t micros) {
  if (micros < 0) micros = 0;
  size_t bucket = 0;
  while (bucket + 1 < kFrameAckBuckets && micros > kFrameAckBoundsMs[bucket] * 1000) ++bucket;
  ackBuckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  ackSumUs_.fetch_add(static_cast<uint64_t>(micros), std::memory_order_relaxed);
  if (micros > kAckLateMs * 1000) acksLate_.fetch_add(1, std::memory_order_relaxed);
}

void CPortTally::Fill(CPortState* s) {
  for (size_t i = 0; i < kFrameAckBuckets; ++i)
    s->ackBuckets[i] = ackBuckets_[i].load(std::memory_order_relaxed);
  s->ackSumUs = ackSumUs_.load(std::memory_order_relaxed);
  s->acksLate = acksLate_.load(std::memory_order_relaxed);
  s->bytesRead = bytesRead_.load(std::memory_order_relaxed);
  s->bytesWritten = bytesWritten_.load(std::memory_order_relaxed);
  s->lastReadUs = lastReadUs_.load(std::memory_order_relaxed);
  s->lastWrittenUs = lastWrittenUs_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(lock_);
  s->device = device_;
  s->state = state_;
  s->reason = reason_;
  s->sinceUs = sinceUs_;
  s->reopens = reopens_;
}

// ---- Per module -------------------------------------------------------------

namespace {

struct CModuleRecord {
  std::string name;
  std::string file;
  std::string lastLine;  // as the module gave it
  int64_t lastLineUs = 0;
  uint64_t notStarted = 0;
  uint64_t failed = 0;
  uint64_t killed = 0;
  uint64_t alarms = 0;
  // Frames not stored as the module's words tell them: those said so far,
  // and of them those said since the trouble began, so that the count the
  // module gives when it is over makes up for the ones it did not say.
  uint64_t notStored = 0;
  uint64_t notStoredOfTrouble = 0;
  // The panel's resends: counted, and the module's running total last said.
  uint64_t resends = 0;
  uint64_t resendsSaid = 0;
  uint64_t droppedStatus = 0;
  uint64_t droppedTrace = 0;
};

struct CRecords {
  std::mutex lock;
  // A handful of modules: a list is quicker than any map.
  std::vector<CModuleRecord> modules;
  std::string version;
  std::string workdir;
  int64_t startedUs = NowUnixMicros();

  // The module's record, made when it is new. Lock held.
  CModuleRecord& Of(const std::string& name) {
    for (CModuleRecord& m : modules)
      if (m.name == name) return m;
    modules.push_back(CModuleRecord{});
    modules.back().name = name;
    return modules.back();
  }
};

// Never destroyed: the modules' threads count until the process ends.
CRecords& Records() {
  static CRecords* records = new CRecords;
  return *records;
}

bool StartsWith(const char* text, const char* start) {
  return std::strncmp(text, start, std::strlen(start)) == 0;
}

constexpr char kNotStoredStart[] = "not acknowledged: cannot write ";
constexpr char kStoredAgainStart[] = "events are stored and acknowledged again, after ";
constexpr char kResendStart[] = "the panel sent the event just stored again";

// A decimal number at `text` (a minus allowed), ended by the end of the
// text or one of `ends`.
bool Number(const char* text, long long* out, const char* ends) {
  const char* p = text;
  if (*p == '-') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (*p != '\0' && std::strchr(ends, *p) == nullptr) return false;
  if (p - text > 18) return false;  // beyond any count or key
  *out = std::strtoll(text, nullptr, 10);
  return true;
}

// The count in "(N`words`": the last such in `text`; 0 without one.
uint64_t CountBefore(const char* text, const char* words) {
  const char* found = nullptr;
  for (const char* at = std::strstr(text, words); at != nullptr; at = std::strstr(at + 1, words))
    found = at;
  if (found == nullptr) return 0;
  const char* start = found;
  while (start > text && std::isdigit(static_cast<unsigned char>(start[-1]))) --start;
  long long n = 0;
  if (start == found || start == text || start[-1] != '(' || !Number(start, &n, " ")) return 0;
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// An event's line as the module shows it: "DD.MM HH:MM  Mgrp:G Alr:KEY
// Msg:..." (the group's text has no blank), with its key.
bool EventKey(const char* text, long long* key) {
  auto digits = [](const char* p, int n) {
    for (int i = 0; i < n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
  };
  if (std::strlen(text) < 13 || !digits(text, 2) || text[2] != '.' || !digits(text + 3, 2) ||
      text[5] != ' ' || !digits(text + 6, 2) || text[8] != ':' || !digits(text + 9, 2) ||
      !StartsWith(text + 11, "  Mgrp:"))
    return false;
  const char* alr = std::strchr(text + 18, ' ');
  if (alr == nullptr || !StartsWith(alr, " Alr:")) return false;
  return Number(alr + 5, key, " ") && std::strstr(alr + 5, " Msg:") != nullptr;
}

}  // namespace

LineKind KindOfLine(const char* text) {
  if (text == nullptr) return LineKind::kOther;
  // The host knows a hand-off, a refusal or a resend only by the words the
  // module reports it in. An event's line first: its panel text may say
  // anything.
  long long key = 0;
  if (EventKey(text, &key)) return LineKind::kEvent;
  if (StartsWith(text, "cannot start ")) return LineKind::kHandoffNotStarted;
  if (std::strstr(text, " ended with exit code ") != nullptr) return LineKind::kHandoffFailed;
  if (std::strstr(text, " was killed by signal ") != nullptr) return LineKind::kHandoffKilled;
  if (StartsWith(text, "No WatchDog received")) return LineKind::kWatchdogAlarm;
  if (StartsWith(text, kNotStoredStart)) return LineKind::kNotStored;
  if (StartsWith(text, kStoredAgainStart)) return LineKind::kStoredAgain;
  if (StartsWith(text, kResendStart)) return LineKind::kResend;
  if (StartsWith(text, "Cannot open ")) return LineKind::kPortState;
  return LineKind::kOther;
}

bool KeyOfLine(const char* text, long long* key) {
  if (text == nullptr) return false;
  if (EventKey(text, key)) return true;
  // "(key 8000, event 6584A3F0)" of a hand-off, "(key 8000);" of a refusal.
  const char* at = std::strstr(text, "(key ");
  return at != nullptr && Number(at + 5, key, ",)") && *key >= 0;
}

uint64_t RefusalsSaid(const char* text) {
  if (KindOfLine(text) != LineKind::kNotStored) return 0;
  return 1 + CountBefore(text, " more not acknowledged since this was last said)");
}

uint64_t RefusalsInAll(const char* text) {
  long long all = 0;
  if (KindOfLine(text) != LineKind::kStoredAgain ||
      !Number(text + std::strlen(kStoredAgainStart), &all, " "))
    return 0;
  return all > 0 ? static_cast<uint64_t>(all) : 0;
}

uint64_t ResendsSoFar(const char* text) {
  if (KindOfLine(text) != LineKind::kResend) return 0;
  return CountBefore(text, " such resends so far)");
}

void ModuleFile(const std::string& name, const std::string& file) {
  CRecords& r = Records();
  std::lock_guard<std::mutex> guard(r.lock);
  r.Of(name).file = file;
}

void ModuleLine(const std::string& name, const char* text) {
  if (text == nullptr) return;
  const LineKind kind = KindOfLine(text);
  const int64_t now = NowUnixMicros();
  CRecords& r = Records();
  std::lock_guard<std::mutex> guard(r.lock);
  CModuleRecord& m = r.Of(name);
  m.lastLine = text;
  m.lastLineUs = now;
  switch (kind) {
    case LineKind::kHandoffNotStarted:
      ++m.notStarted;
      break;
    case LineKind::kHandoffFailed:
      ++m.failed;
      break;
    case LineKind::kHandoffKilled:
      ++m.killed;
      break;
    case LineKind::kWatchdogAlarm:
      ++m.alarms;
      break;
    case LineKind::kNotStored: {
      const uint64_t said = RefusalsSaid(text);
      m.notStored += said;
      m.notStoredOfTrouble += said;
      break;
    }
    case LineKind::kStoredAgain: {
      // The refusals of the trouble in all: those not said (the module says
      // one line a minute) count now.
      const uint64_t all = RefusalsInAll(text);
      if (all > m.notStoredOfTrouble) m.notStored += all - m.notStoredOfTrouble;
      m.notStoredOfTrouble = 0;
      break;
    }
    case LineKind::kResend: {
      // The module's running total: what came since its last line counts;
      // a total below the last is a module that began counting anew.
      const uint64_t total = ResendsSoFar(text);
      if (total == 0) break;  // no count in its words
      m.resends += total > m.resendsSaid ? total - m.resendsSaid : total;
      m.resendsSaid = total;
      break;
    }
    default:
      break;
  }
}

void StatusDropped(const std::string& source) {
  CRecords& r = Records();
  std::lock_guard<std::mutex> guard(r.lock);
  ++r.Of(source).droppedStatus;
}

void TraceDropped(const std::string& module) {
  CRecords& r = Records();
  std::lock_guard<std::mutex> guard(r.lock);
  ++r.Of(module).droppedTrace;
}

void HostStarted(const std::string& version, const std::string& workdir) {
  CRecords& r = Records();
  std::lock_guard<std::mutex> guard(r.lock);
  r.version = version;
  r.workdir = workdir;
  r.startedUs = NowUnixMicros();
}

// ---- The document ---------------------------------------------------------------

namespace {

// "2027-01-01T14:00:00+01:00": local time with its offset from UTC.
std::string IsoTime(int64_t unixMicros) {
  const std::time_t t = static_cast<std::time_t>(unixMicros / 1000000);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "";
  // The offset from the local fields read as if they were UTC: the same on
  // every platform, without tm_gmtoff.
  const int64_t asUtc =
      DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  const int64_t offset = asUtc - static_cast<int64_t>(t);
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02" PRId64 ":%02" PRId64,
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

void AppendTime(std::string* out, int64_t unixMicros) {
  if (unixMicros == 0) {
    out->append("null");
    return;
  }
  AppendJsonText(out, IsoTime(unixMicros));
}

void AppendPort(std::string* out, const CPortState* p) {
  if (p == nullptr) {
    out->append("null");
    return;
  }
  *out += "{\"name\":";
  AppendJsonText(out, p->port);
  *out += ",\"device\":";
  AppendJsonText(out, p->device);
  *out += ",\"state\":";
  AppendJsonText(out, p->state);
  *out += ",\"reason\":";
  if (p->reason.empty())
    *out += "null";
  else
    AppendJsonText(out, p->reason);
  *out += ",\"since\":";
  AppendTime(out, p->sinceUs);
  *out += ",\"reopens\":" + std::to_string(p->reopens);
  *out += ",\"bytes_read\":" + std::to_string(p->bytesRead);
  *out += ",\"bytes_written\":" + std::to_string(p->bytesWritten);
  *out += ",\"last_read\":";
  AppendTime(out, p->lastReadUs);
  *out += ",\"last_written\":";
  AppendTime(out, p->lastWrittenUs);
  *out += "}";
}

// The frame-to-ACK times: the buckets cumulative, as Prometheus has them,
// each with its bound in ms (null for the last, which holds every ACK).
void AppendFrameAck(std::string* out, const CPortState* p) {
  uint64_t count = 0;
  std::string buckets;
  for (size_t i = 0; i < kFrameAckBuckets; ++i) {
    count += p != nullptr ? p->ackBuckets[i] : 0;
    buckets += std::string(i > 0 ? "," : "") + "{\"le_ms\":" +
               (i + 1 < kFrameAckBuckets ? std::to_string(kFrameAckBoundsMs[i]) : "null") +
               ",\"count\":" + std::to_string(count) + "}";
  }
  *out += ",\"frame_ack\":{\"count\":" + std::to_string(count) +
          ",\"sum_us\":" + std::to_string(p != nullptr ? p->ackSumUs : 0) +
          ",\"late\":" + std::to_string(p != nullptr ? p->acksLate : 0) +
          ",\"late_after_ms\":" + std::to_string(kAckLateMs) + ",\"buckets\":[" + buckets + "]}";
}

bool Polling(const CPortState* p) {
  return p != nullptr && p->state == "open" && p->msSinceRead >= 0 &&
         p->msSinceRead <= kPanelQuietMs;
}

void AppendModule(std::string* out, const CModuleRecord& m, const CPortState* p) {
  *out += "{\"module\":";
  AppendJsonText(out, m.name);
  *out += ",\"file\":";
  if (m.file.empty())
    *out += "null";
  else
    AppendJsonText(out, m.file);
  *out += ",\"port\":";
  AppendPort(out, p);
  *out += std::string(",\"polling\":") + (Polling(p) ? "true" : "false");
  *out += ",\"silent_after_s\":" + std::to_string(kPanelQuietMs / 1000);
  const uint64_t frames = p != nullptr ? p->frames : 0;
  *out += ",\"frames_acked\":" + std::to_string(frames);
  *out += ",\"frames_not_stored\":" + std::to_string(m.notStored);
  *out += ",\"panel_resends\":" + std::to_string(m.resends);
  AppendFrameAck(out, p);
  *out += ",\"status\":";
  if (m.lastLineUs == 0) {
    *out += "null";
  } else {
    *out += "{\"line\":";
    AppendPanelTextJson(out, m.lastLine.c_str());
    *out += ",\"time\":";
    AppendTime(out, m.lastLineUs);
    *out += "}";
  }
  // Each event the port acknowledged and each watchdog alarm starts one; a
  // start that failed at once is counted as failed, not as started.
  const uint64_t begun = frames + m.alarms;
  const uint64_t started = begun > m.notStarted ? begun - m.notStarted : 0;
  *out += ",\"handoffs\":{\"started\":" + std::to_string(started) +
          ",\"failed\":" + std::to_string(m.failed + m.notStarted) +
          ",\"killed\":" + std::to_string(m.killed) + "}";
  *out += ",\"dropped\":{\"status\":" + std::to_string(m.droppedStatus) +
          ",\"trace\":" + std::to_string(m.droppedTrace) + "}}";
}

}  // namespace

std::string StatusDocument() {
  const std::vector<CPortState> ports = PortStates();
  std::vector<CModuleRecord> modules;
  std::string version, workdir;
  int64_t startedUs = 0;
  {
    CRecords& r = Records();
    std::lock_guard<std::mutex> guard(r.lock);
    // The host's own lines are no module's.
    for (const CModuleRecord& m : r.modules)
      if (m.name != "zodivev") modules.push_back(m);
    version = r.version;
    workdir = r.workdir;
    startedUs = r.startedUs;
  }
  // A port whose module said nothing yet still shows.
  for (const CPortState& p : ports) {
    bool known = false;
    for (const CModuleRecord& m : modules) known = known || m.name == p.module;
    if (!known) {
      modules.push_back(CModuleRecord{});
      modules.back().name = p.module;
    }
  }
  std::string out = "{\"schema\":1,\"host\":{\"version\":";
  AppendJsonText(&out, version);
  out += ",\"pid\":" + std::to_string(static_cast<long long>(getpid()));
  out += ",\"started\":";
  AppendTime(&out, startedUs);
  out += ",\"now\":";
  AppendTime(&out, NowUnixMicros());
  out += ",\"workdir\":";
  AppendJsonText(&out, workdir);
  out += "},\"modules\":[";
  bool first = true;
  for (const CModuleRecord& m : modules) {
    // One entry per port of the module (one for a module without a port).
    std::vector<const CPortState*> own;
    for (const CPortState& p : ports)
      if (p.module == m.name) own.push_back(&p);
    if (own.empty()) own.push_back(nullptr);
    for (const CPortState* p : own) {
      if (!first) out += ",";
      first = false;
      AppendModule(&out, m, p);
    }
  }
  out += "]}\n";
  return out;
}

}  // namespace hoststatus
}  // namespace zodivev

// ---- The library's exported face (status_socket.h) ----------------------------

namespace zodivev {

void SetStatusHost(const std::string& version, const std::string& workdir) {
  hoststatus::HostStarted(version, workdir);
}

void SetStatusModuleFile(const std::string& module, const std::string& file) {
  hoststatus::ModuleFile(module, file);
}

}  // namespace zodivev
