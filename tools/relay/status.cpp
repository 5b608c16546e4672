// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tools/relay/cli.h"
#include "tools/relay/outbox.h"

namespace relay {
namespace {

// Whether a relay holds the outbox's lock: a try of a shared lock, let go at
// once (a relay starting meanwhile tries its own again for a while). 1, 0,
// or -1 with *error.
int RelayRuns(const std::string& database, std::string* error) {
  std::string lockPath = database + ".lock";
  int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return 0;  // no relay ever ran here
  if (fd < 0) {
    *error = "cannot tell whether a relay runs: cannot open its lock " + lockPath + ": " +
             std::strerror(errno) + " (run status as the relay's user)";
    return -1;
  }
  int rc = flock(fd, LOCK_SH | LOCK_NB);
  int e = errno;
  close(fd);  // lets go of the lock taken
  if (rc == 0) return 0;
  if (e == EWOULDBLOCK) return 1;
  *error = "cannot tell whether a relay runs: cannot lock " + lockPath + ": " + std::strerror(e);
  return -1;
}

struct CReport {
  std::string database;
  bool up = false;
  int64_t now = 0;
  int64_t rows = 0;
  std::vector<CSinkState> sinks;
};

using CLabels = std::vector<std::pair<const char*, std::string>>;

// Prometheus's text format. Every sample goes through Sample(), so that a
// label every metric carries is added there, once.
class CMetrics {
 public:
  // The site on every series: the metrics of several sites in one
  // Prometheus stay apart.
  explicit CMetrics(std::string site) : site_(std::move(site)) {}
  void Family(const char* name, const char* type, const char* help) {
    std::printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  void Sample(const char* name, const CLabels& labels, long long value) {
    std::string text = "{site=\"" + Escaped(site_) + "\"";
    for (const auto& [key, v] : labels) {
      text += std::string(",") + key + "=\"" + Escaped(v) + "\"";
    }
    text += "}";
    std::printf("%s%s %lld\n", name, text.c_str(), value);
  }

 private:
  std::string site_;
  static std::string Escaped(const std::string& v) {
    std::string out;
    for (char c : v) {
      if (c == '\\' || c == '"') out += '\\';
      out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
  }
};

bool Connected(const CReport& r, const CSinkState& st) { return r.up && st.connected; }

int64_t OldestWaiting(const CReport& r, const CSinkState& st) {
  return st.waiting ? r.now - st.oldestAdded : 0;
}

// The metrics of each sink, one row each.
struct CSinkMetric {
  const char* name;
  const char* help;
  long long (*value)(const CReport&, const CSinkState&);
};
const CSinkMetric kSinkMetrics[] = {
    {"orvaldix_relay_sink_connected",
     "1 while the sink is connected to its receiver (0 while no relay runs).",
     [](const CReport& r, const CSinkState& st) -> long long { return Connected(r, st); }},
    {"orvaldix_relay_waiting_rows", "Rows the sink has yet to deliver.",
     [](const CReport&, const CSinkState& st) -> long long { return st.waiting; }},
    {"orvaldix_relay_oldest_waiting_seconds", "Age of the oldest row waiting for the sink.",
     [](const CReport& r, const CSinkState& st) -> long long { return OldestWaiting(r, st); }},
    {"orvaldix_relay_parked_rows", "Rows the sink's receiver refused for good.",
     [](const CReport&, const CSinkState& st) -> long long { return st.parked; }},
    {"orvaldix_relay_last_error_timestamp_seconds", "When the sink last failed (0: never).",
     [](const CReport&, const CSinkState& st) -> long long { return st.lastErrorAt; }},
    {"orvaldix_relay_last_delivery_timestamp_seconds",
     "When the sink last delivered a row (0: never).",
     [](const CReport&, const CSinkState& st) -> long long { return st.deliveredAt; }},
};

void PrintMetrics(const CReport& r, const std::string& site) {
  CMetrics m(site);
  m.Family("orvaldix_relay_up", "gauge", "1 while a relay runs on the outbox (holds its lock).");
  m.Sample("orvaldix_relay_up", {}, r.up);
  m.Family("orvaldix_relay_rows", "gauge", "Rows in the outbox.");
  m.Sample("orvaldix_relay_rows", {}, r.rows);
  for (const CSinkMetric& metric : kSinkMetrics) {
    m.Family(metric.name, "gauge", metric.help);
    for (const auto& st : r.sinks) m.Sample(metric.name, {{"sink", st.sink}}, metric.value(r, st));
  }
  const char* delivered = "orvaldix_relay_delivered_total";
  m.Family(delivered, "counter", "Rows the sink delivered, per module.");
  for (const auto& st : r.sinks) {
    for (const auto& [module, n] : st.delivered) {
      m.Sample(delivered, {{"sink", st.sink}, {"module", module}}, n);
    }
  }
}

// One sink's line: what waits, what is parked, the connection, what it
// delivered, its trouble.
void PrintSink(const CReport& r, const CSinkState& st) {
  long long now = r.now;
  std::printf("%s: %lld waiting", st.sink.c_str(), (long long)st.waiting);
  if (st.waiting) std::printf(", the oldest for %lld s", (long long)OldestWaiting(r, st));
  std::printf(", %lld parked", (long long)st.parked);
  if (r.up && st.connectedAt == 0) {
    std::printf(", not connected yet");
  } else if (r.up) {
    std::printf(", %s for %lld s", st.connected ? "connected" : "disconnected",
                now - (long long)st.connectedAt);
  }
  long long total = 0;
  for (const auto& [module, n] : st.delivered) total += n;
  if (st.deliveredAt) {
    std::printf(", %lld delivered, the last %lld s ago", total, now - (long long)st.deliveredAt);
  }
  if (!st.lastError.empty()) {
    std::printf(", last error %lld s ago: %s", now - (long long)st.lastErrorAt,
                st.lastError.c_str());
  }
  std::printf("\n");
}

void PrintText(const CReport& r, bool haveOutbox) {
  std::string lock = r.database + ".lock";
  if (r.up) {
    std::printf("relay: running on %s (it holds %s)\n", r.database.c_str(), lock.c_str());
  } else {
    std::printf("relay: not running on %s (no process holds %s)\n", r.database.c_str(),
                lock.c_str());
  }
  if (!haveOutbox) return;
  std::printf("outbox %s: %lld rows\n", r.database.c_str(), (long long)r.rows);
  for (const auto& st : r.sinks) PrintSink(r, st);
}

int Verdict(const CReport& r, bool haveOutbox) {
  if (!r.up || !haveOutbox) return 2;
  for (const auto& st : r.sinks) {
    if (!Connected(r, st) || OldestWaiting(r, st) > kWaitBoundSeconds) return 1;
  }
  return 0;
}

}  // namespace

int ShowStatus(const CSettings& s, bool metrics) {
  CReport r;
  r.database = s.database;
  std::string err;
  int runs = RelayRuns(s.database, &err);
  if (runs < 0) {
    std::fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
    return 3;
  }
  r.up = runs == 1;
  bool haveOutbox = access(s.database.c_str(), R_OK) == 0;
  COutbox box;
  if (haveOutbox) {
    err = box.Open(s.database);
    // Read once no writer holds the outbox: a relay that has just taken its
    // lock has then counted every sink as disconnected, so that what an
    // earlier relay recorded never shows as this one's.
    if (err.empty()) {
      err = box.ReadSettled([&] {
        r.now = std::time(nullptr);
        r.rows = box.Rows();
        r.sinks = box.States(s.sinks);
      });
    }
    if (!err.empty()) {
      std::fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
      return 3;
    }
  } else if (!metrics) {
    std::fprintf(stderr, "%s: no outbox at %s (no event stored yet, or another RELAY_DATABASE)\n",
                 kProgram, s.database.c_str());
  }
  metrics ? PrintMetrics(r, s.siteId) : PrintText(r, haveOutbox);
  return Verdict(r, haveOutbox);
}

}  // namespace relay
