// SPDX-License-Identifier: Apache-2.0
// The status document parsed and shown: a table, or Prometheus' format.
#include "host/zodivev/status_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "host/lib/civil_days.h"
#include "statusdoc/status_document.h"

namespace zodivev {
namespace statusview {

// A lookup never fails: a name that is not there, or a value without members, gives one shared
// null value. That is what lets callers chain, as in m["port"]["state"].text, without testing each
// step. The reference to a found value is good only as long as its parent lives.
const CJson& CJson::operator[](const std::string& name) const {
  static const CJson none;
  for (const auto& [key, value] : members)
    if (key == name) return value;
  return none;
}

namespace {

// ---- JSON ----------------------------------------------------------------------

// The document as the view holds it; statusdoc::Read has taken only
// integers, so every number is one.
CJson FromJson(const nlohmann::json& j) {
  // A JSON null matches none of the branches and so comes back as the default CJson, the same as a
  // missing member looks to callers.
  CJson out;
  if (j.is_boolean()) {
    out.kind = CJson::Kind::kBool;
    out.boolean = j.get<bool>();
  } else if (j.is_number()) {
    out.kind = CJson::Kind::kNumber;
    out.number = j.get<int64_t>();
  } else if (j.is_string()) {
    out.kind = CJson::Kind::kString;
    out.text = j.get<std::string>();
  } else if (j.is_array()) {
    out.kind = CJson::Kind::kArray;
    for (const nlohmann::json& item : j) out.items.push_back(FromJson(item));
  } else if (j.is_object()) {
    out.kind = CJson::Kind::kObject;
    // nlohmann::json keeps an object's members sorted by key, so `members` has that order and not
    // the order of the text.
    for (const auto& [key, value] : j.items()) out.members.emplace_back(key, FromJson(value));
  }
  return out;
}

// ---- The table ----------------------------------------------------------------------

std::string Ago(int64_t seconds) {
  // A time ahead of `now`, as when the clock was set back, counts as just now instead of giving a
  // negative age.
  if (seconds < 0) seconds = 0;
  // Each unit starts at two of it, so a singular is never needed: 119 gives "119 s ago", 120 "2
  // min ago", 7199 "119 min ago", 7200 "2 h ago" and 172800 "2 days ago". The divisions round
  // down.
  if (seconds < 120) return std::to_string(seconds) + " s ago";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " days ago";
}

// The time of day and how long ago: "14:04:58 (2 s ago)", with the date
// once it is not today's.
std::string When(const CJson& time, int64_t now) {
  // A null, as for a port that has read nothing yet, and a text that does not parse both show as
  // "never".
  int64_t at = 0;
  if (time.kind != CJson::Kind::kString || !ParseIsoTime(time.text, &at)) return "never";
  // The document's own clock text: the host's local time, as it said it.
  const std::string& t = time.text;
  // In YYYY-MM-DDThh:mm:ss the time of day starts at index 11 and is 8 long, and the first 19
  // characters hold date and time. A shorter text is shown whole, so that substr is not asked for
  // a place past its end.
  std::string shown = t.size() >= 19 ? t.substr(11, 8) : t;
  // The date is added by age, not by calendar day: 23:00 looked at by 08:00 the next morning shows
  // the time only, with "9 h ago" beside it.
  if (t.size() >= 19 && now - at > 20 * 3600) shown = t.substr(0, 10) + " " + shown;
  return shown + " (" + Ago(now - at) + ")";
}

// A cell wider than `width` is kept whole, and the two blanks after it keep it apart from the next
// one. Widths count bytes.
void Pad(std::string* line, const std::string& cell, size_t width) {
  *line += cell;
  if (cell.size() < width) line->append(width - cell.size(), ' ');
  *line += "  ";
}

// ---- Prometheus ----------------------------------------------------------------------

std::string LabelValue(const std::string& v) {
  // Backslash, quote and line feed are the characters that the text format wants escaped in a
  // label value. Without this a quote in a port's name would end the label early and spoil the
  // output for the reader.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The samples of one metric family for one module, each with the module's
// labels.
class CSamples {
 public:
  // Part writes `more` directly behind `labels`, so a non-empty `more` has to begin with its own
  // comma, as in ,state="open".
  CSamples(const std::string& name, const std::string& labels, std::string* out)
      : name_(name), labels_(labels), out_(out) {}

  // `value` with the module's labels and `more` after them.
  void Add(const std::string& value, const std::string& more = "") { Part("", value, more); }
  // A sample of the family's name with `suffix` (a histogram's _bucket,
  // _sum and _count).
  void Part(const char* suffix, const std::string& value, const std::string& more = "") {
    *out_ += name_ + suffix + "{" + labels_ + more + "} " + value + "\n";
  }
  // There is no test for null here. A caller whose number may be missing from the document tests
  // first, or a sample would be written for it all the same.
  void Count(const CJson& number) { Add(std::to_string(number.number)); }
  void Flag(bool on) { Add(on ? "1" : "0"); }
  // A time of the document as seconds since the epoch; none when it has none.
  void Time(const CJson& time) {
    // A missing or unreadable time gives no sample; a 0 would read as a real moment, the start of
    // 1970.
    int64_t at = 0;
    if (time.kind == CJson::Kind::kString && ParseIsoTime(time.text, &at)) Add(std::to_string(at));
  }

 private:
  // Name and labels are references, not copies: both strings must outlive the object, so never
  // pass a temporary or a plain literal.
  const std::string& name_;
  const std::string& labels_;
  std::string* out_;
};

// A metric family: what it is, and how a module's entry in the document
// gives its samples (`port` is null for a module that has made none).
struct CFamily {
  const char* name;
  const char* type;  // "counter", "gauge" or "histogram"
  // Goes into the HELP line as it stands, without escaping, so it may hold no line feed or
  // backslash.
  const char* help;
  // A plain function pointer, so the lambdas in kFamilies cannot capture; all they need comes as
  // arguments. One that adds nothing leaves its module out of the family.
  void (*samples)(const CJson& module, const CJson& port, CSamples* s);
};

// Spelled as the document spells them, since they are compared with its text. A state not listed
// here would give 0 for every one of these.
constexpr const char* kPortStates[] = {"open", "waiting", "failed", "closed"};

// A bound in ms as Prometheus writes `le`: seconds, as short as they go
// ("0.025", "1", "2.5").
std::string Seconds(int64_t ms) {
  // %g drops the zeros at the end: 25 ms gives "0.025" and 2500 ms "2.5", where std::to_string
  // would give "0.025000" and "2.500000".
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(ms) / 1000.0);
  return text;
}

// The document's frame_ack as a histogram: its buckets are cumulative
// already, the last one (no bound) is +Inf.
void FrameAckSamples(const CJson& m, CSamples* s) {
  // A bucket with le_ms 25 and count 3 becomes a _bucket sample with le="0.025" and the value 3.
  // The counts are passed on without adding them up, as they are cumulative when they come.
  const CJson& ack = m["frame_ack"];
  if (ack.IsNull()) return;  // a host from before the histogram
  for (const CJson& b : ack["buckets"].items)
    s->Part(
        "_bucket", std::to_string(b["count"].number),
        ",le=\"" + (b["le_ms"].IsNull() ? std::string("+Inf") : Seconds(b["le_ms"].number)) + "\"");
  char sum[48];
  // Microseconds to seconds with all six decimals, so nothing of the unit is lost: 1234 gives
  // 0.001234.
  std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(ack["sum_us"].number) / 1e6);
  s->Part("_sum", sum);
  s->Part("_count", std::to_string(ack["count"].number));
}

// The order here is the order of the output. Families built on port numbers test for a null port
// first, because Count would write a sample for it; those that use Time need no test, since a
// member of a null port is null and Time then adds nothing.
const CFamily kFamilies[] = {
    {"zodivev_port_open", "gauge", "Whether the port's device is open (1) or not (0).",
     [](const CJson&, const CJson& port, CSamples* s) {
       if (!port.IsNull()) s->Flag(port["state"].text == "open");
     }},
    {"zodivev_port_state", "gauge",
     "The port's state: 1 for the one it is in (open, waiting, failed, closed), 0 for the "
     "others.",
     [](const CJson&, const CJson& port, CSamples* s) {
       // A module with a port gives one sample for each state, and at most one of them is 1: for
       // "waiting" the values are 0, 1, 0, 0. Without a port it gives none.
       if (port.IsNull()) return;
       for (const char* state : kPortStates)
         s->Add(port["state"].text == state ? "1" : "0", std::string(",state=\"") + state + "\"");
     }},
    {"zodivev_port_state_since_timestamp_seconds", "gauge",
     "When the port's state began, in seconds since the epoch.",
     [](const CJson&, const CJson& port, CSamples* s) { s->Time(port["since"]); }},
    {"zodivev_port_reopens_total", "counter", "Opens of the port after its device was lost.",
     [](const CJson&, const CJson& port, CSamples* s) {
       if (!port.IsNull()) s->Count(port["reopens"]);
     }},
    {"zodivev_port_read_bytes_total", "counter", "Bytes read from the line.",
     [](const CJson&, const CJson& port, CSamples* s) {
       if (!port.IsNull()) s->Count(port["bytes_read"]);
     }},
    {"zodivev_port_written_bytes_total", "counter", "Bytes written to the line.",
     [](const CJson&, const CJson& port, CSamples* s) {
       if (!port.IsNull()) s->Count(port["bytes_written"]);
     }},
    {"zodivev_port_last_read_timestamp_seconds", "gauge",
     "When a byte last came from the line, in seconds since the epoch.",
     [](const CJson&, const CJson& port, CSamples* s) { s->Time(port["last_read"]); }},
    {"zodivev_port_last_written_timestamp_seconds", "gauge",
     "When a byte last went out on the line, in seconds since the epoch.",
     [](const CJson&, const CJson& port, CSamples* s) { s->Time(port["last_written"]); }},
    {"zodivev_panel_polling", "gauge",
     "Whether the port is open and a byte came within zodivev_panel_silent_after_seconds.",
     [](const CJson& m, const CJson&, CSamples* s) { s->Flag(m["polling"].boolean); }},
    {"zodivev_panel_silent_after_seconds", "gauge",
     "How long the panel may be silent and still count as polling.",
     [](const CJson& m, const CJson&, CSamples* s) { s->Count(m["silent_after_s"]); }},
    {"zodivev_frames_acked_total", "counter", "Frames the module acknowledged (events).",
     [](const CJson& m, const CJson&, CSamples* s) { s->Count(m["frames_acked"]); }},
    {"zodivev_frames_not_stored_total", "counter",
     "Frames the module did not acknowledge because it could not store their event (the panel "
     "sends them again), as its status lines tell them.",
     [](const CJson& m, const CJson&, CSamples* s) {
       // When the document has no such count, no sample is written: a 0 would claim that every
       // event was stored.
       if (!m["frames_not_stored"].IsNull()) s->Count(m["frames_not_stored"]);
     }},
    {"zodivev_panel_resends_total", "counter",
     "Frames the panel sent again before their late ACK came, taken as resends and not stored "
     "again, as the module's status lines tell them.",
     [](const CJson& m, const CJson&, CSamples* s) {
       if (!m["panel_resends"].IsNull()) s->Count(m["panel_resends"]);
     }},
    {"zodivev_frame_ack_seconds", "histogram",
     "From a frame's last byte to the ACK the module wrote for it, as the port saw them.",
     [](const CJson& m, const CJson&, CSamples* s) { FrameAckSamples(m, s); }},
    {"zodivev_acks_late_total", "counter",
     "ACKs written more than 1 s after their frame's last byte (a panel resends once its ACK "
     "time-out passes).",
     [](const CJson& m, const CJson&, CSamples* s) {
       // The test is on the whole frame_ack object, as in FrameAckSamples, so the histogram and
       // this counter are left out together.
       if (!m["frame_ack"].IsNull()) s->Count(m["frame_ack"]["late"]);
     }},
    {"zodivev_handoffs_started_total", "counter", "Hand-offs the module started.",
     [](const CJson& m, const CJson&, CSamples* s) { s->Count(m["handoffs"]["started"]); }},
    {"zodivev_handoffs_failed_total", "counter",
     "Hand-offs that could not be started or ended with a non-zero exit code.",
     [](const CJson& m, const CJson&, CSamples* s) { s->Count(m["handoffs"]["failed"]); }},
    {"zodivev_handoffs_killed_total", "counter", "Hand-offs killed by a signal.",
     [](const CJson& m, const CJson&, CSamples* s) { s->Count(m["handoffs"]["killed"]); }},
    {"zodivev_last_status_timestamp_seconds", "gauge",
     "When the module last showed a status line, in seconds since the epoch.",
     [](const CJson& m, const CJson&, CSamples* s) { s->Time(m["status"]["time"]); }},
    {"zodivev_status_lines_dropped_total", "counter",
     "The module's status lines dropped because stdout fell behind.",
     [](const CJson& m, const CJson&, CSamples* s) { s->Count(m["dropped"]["status"]); }},
    {"zodivev_trace_lines_dropped_total", "counter",
     "The module's trace lines dropped because the trace output fell behind.",
     [](const CJson& m, const CJson&, CSamples* s) { s->Count(m["dropped"]["trace"]); }},
};

}  // namespace

// `out` is emptied first, so after a failure it holds an empty value and not the document of an
// earlier call; the reason is then what statusdoc::Read put in `error`.
bool ParseJson(const std::string& text, CJson* out, std::string* error) {
  *out = CJson{};
  nlohmann::json document;
  if (!statusdoc::Read(text, &document, error)) return false;
  *out = FromJson(document);
  return true;
}

// Needs a numeric offset: "Z" or a fraction of a second fails the match. `seconds` is written only
// on success, so callers set their own start value.
bool ParseIsoTime(const std::string& text, int64_t* seconds) {
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &s, &sign,
                  &oh, &om) != 9 ||
      (sign != '+' && sign != '-'))
    return false;
  // The sign covers hours and minutes alike: -05:30 is -19800 s. The offset is taken away to get
  // UTC: 1970-01-02T01:00:00+01:00 is 86400 + 3600 - 3600 = 86400.
  const int64_t offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  *seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  return true;
}

bool AllWell(const CJson& document) {
  const CJson& modules = document["modules"];
  // A document without modules does not count as well; the loop alone would pass it, having found
  // nothing wrong.
  if (modules.items.empty()) return false;
  for (const CJson& m : modules.items) {
    // A module without a port fails here too: the state looked up in a null port has an empty
    // text, which is not "open".
    if (m["port"]["state"].text != "open" || !m["polling"].boolean) return false;
  }
  return true;
}

// Works in two passes, since the widths are known only when every row is there: rows and notes are
// gathered first, then the lines are laid out, with the notes below them. All ages are reckoned
// from the one `now`.
std::string Table(const CJson& document, int64_t now) {
  const std::vector<std::string> heads = {"MODULE", "PORT",   "STATE",           "LAST BYTE",
                                          "PANEL",  "EVENTS", "FAILED HAND-OFFS"};
  std::vector<std::vector<std::string>> rows;
  std::string notes;
  for (const CJson& m : document["modules"].items) {
    const CJson& port = m["port"];
    const std::string name = m["module"].text;
    const std::string portName = port.IsNull() ? "-" : port["name"].text;
    const std::string state = port.IsNull() ? "no port" : port["state"].text;
    const CJson& lastRead = port["last_read"];
    const std::string panel = m["polling"].boolean ? "polling" : "silent";
    // The column sums both ways a hand-off can go wrong: 2 failed and 1 killed show as 3.
    // Prometheus keeps them as two counters.
    const uint64_t failed = static_cast<uint64_t>(m["handoffs"]["failed"].number) +
                            static_cast<uint64_t>(m["handoffs"]["killed"].number);
    // "-" in LAST BYTE means that the module has no port; "never" means that it has one that has
    // read nothing.
    rows.push_back({name, portName, state, port.IsNull() ? "-" : When(lastRead, now), panel,
                    std::to_string(m["frames_acked"].number), std::to_string(failed)});
    // A port that is not open gets a line under the table, such as "ORVALDIX COM2: waiting
    // (/dev/ttyS1) since 14:04:58 (2 s ago): " and the reason. Device, start and reason are each
    // left out when the document has none.
    if (!port.IsNull() && state != "open") {
      notes += name + " " + portName + ": " + state;
      if (!port["device"].text.empty()) notes += " (" + port["device"].text + ")";
      if (!port["since"].IsNull()) notes += " since " + When(port["since"], now);
      if (!port["reason"].IsNull()) notes += ": " + port["reason"].text;
      notes += "\n";
    }
  }
  // Sized by the headings, so no row may have more cells than there are headings; the loop below
  // would write past the end. A new column needs both a heading and a cell.
  std::vector<size_t> width(heads.size());
  for (size_t i = 0; i < heads.size(); ++i) width[i] = heads[i].size();
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  // The last cell gets width 0, so that it is not padded, and the loop then takes off the gap that
  // Pad puts after every cell.
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i)
      Pad(&out, cells[i], i + 1 < cells.size() ? width[i] : 0);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(heads);
  for (const auto& r : rows) out += line(r);
  if (rows.empty()) out += "(no module)\n";
  return out + notes;
}

// A null `document` stands for a host that did not answer. The output is then zodivev_up 0 alone,
// so that an alert has a series to look at while the host is down.
std::string Prometheus(const CJson* document, const std::string& site) {
  const std::string siteLabel = "site=\"" + LabelValue(site) + "\"";
  std::string out =
      "# HELP zodivev_up Whether the host answered on its status socket.\n"
      "# TYPE zodivev_up gauge\n";
  out += "zodivev_up{" + siteLabel + "} " + (document != nullptr ? "1" : "0") + "\n";
  if (document == nullptr) return out;
  const CJson& host = (*document)["host"];
  int64_t started = 0;
  out +=
      "# HELP zodivev_host_info The host's version and process, as labels.\n"
      "# TYPE zodivev_host_info gauge\n";
  // The facts are in the labels and the value is a constant 1, the usual form of an info metric.
  out += "zodivev_host_info{" + siteLabel + ",version=\"" + LabelValue(host["version"].text) +
         "\",pid=\"" + std::to_string(host["pid"].number) + "\"} 1\n";
  if (ParseIsoTime(host["started"].text, &started)) {
    out +=
        "# HELP zodivev_host_start_time_seconds When the host started, in seconds since the "
        "epoch.\n"
        "# TYPE zodivev_host_start_time_seconds gauge\n";
    out += "zodivev_host_start_time_seconds{" + siteLabel + "} " + std::to_string(started) + "\n";
  }

  // Family by family, as the format wants: a family's samples stand
  // together under its HELP and TYPE, and a family without any is left out.
  for (const CFamily& f : kFamilies) {
    // Has to be a named string: the sink below keeps a reference to it, and f.name is only a char
    // pointer.
    const std::string name = f.name;
    // Collected apart from `out`, because only after the last module is it known whether the
    // family has samples and needs its HELP and TYPE lines.
    std::string samples;
    for (const CJson& m : (*document)["modules"].items) {
      const CJson& port = m["port"];
      // A module without a port still gets the port label, as port="", so that all series of a
      // family carry the same label names.
      const std::string labels = siteLabel + ",module=\"" + LabelValue(m["module"].text) +
                                 "\",port=\"" + LabelValue(port.IsNull() ? "" : port["name"].text) +
                                 "\"";
      CSamples sink(name, labels, &samples);
      f.samples(m, port, &sink);
    }
    if (samples.empty()) continue;
    out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type +
           "\n" + samples;
  }
  return out;
}

}  // namespace statusview
}  // namespace zodivev
