// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmdline/nearest.h"
#include "cmdline/trim.h"
#include "tools/relay/regular_file.h"

namespace relay {
namespace {

// A settings file may have CRLF line ends and any white space around a word.
std::string Trim(const std::string& s) { return cmdline::TrimBlanks(s, " \t\r\n\f\v"); }

// Digits only, so a sign or an inner blank is refused. The limit of nine digits keeps std::stoi
// from overflowing and throwing, as 999999999 still fits an int. `*out` is written only on
// success: a refused value leaves the default standing.
bool ParseInt(const std::string& v, int low, int high, int* out) {
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::stoi(v);
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

// Like ParseInt, but a leading '-' is taken and there is no range to keep to. Eleven characters at
// most fit an int64_t with room to spare, so std::stoll cannot throw.
bool ParseKey(const std::string& v, int64_t* out) {
  if (v.empty() || v.size() > 11) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  // A lone "-" has i == 1 == v.size() and is refused here; std::stoll would throw on it.
  if (i == v.size() || v.find_first_not_of("0123456789", i) != std::string::npos) return false;
  *out = std::stoll(v);
  return true;
}

// A name that stands in a topic level or an HTTP header: printable, no
// blank, no MQTT wildcard.
bool TopicWord(const std::string& v, bool allowSlash) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (c <= ' ' || c >= 0x7f || c == '+' || c == '#' || (!allowSlash && c == '/')) return false;
  }
  return true;
}

std::string HostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zero fill ends the string even when the name
  // is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string Sanitized(const std::string& s) {
  std::string out;
  // Byte by byte, so the length stays the same: "plant 1.b" becomes "plant_1_b". The unsigned char
  // matters, since isalnum is undefined for negative values.
  for (unsigned char c : s) out += (isalnum(c) || c == '-' || c == '_') ? char(c) : '_';
  return out;
}

// What the file gives: the settings, and the two lists that are read once
// every key is known (the sinks need WEBHOOK_URL, wherever it stands).
struct CReading {
  // Also the scratch copy: the key readers write here, and the caller's settings are touched only
  // once everything has passed.
  CSettings s;
  std::string sinks;
  bool sinksGiven = false;
  std::string eventTypes;
};

// Takes one key's value; returns why the value is wrong, or "".
using KeyReader = std::string (*)(const std::string& v, CReading* r);

// The field is a template argument, so each key gets a plain function that fits KeyReader without
// any state. Any text passes, the empty one too; for the fields FillSiteDefaults looks at, empty
// counts as not given.
template <std::string CSettings::*kField>
std::string Text(const std::string& v, CReading* r) {
  r->s.*kField = v;
  return "";
}

// The limits are part of the instantiation, so the table row and the message cannot disagree. An
// empty value is refused here, unlike with Text: "MQTT_PORT=" is an error.
template <int CSettings::*kField, int kLow, int kHigh>
std::string Number(const std::string& v, CReading* r) {
  if (ParseInt(v, kLow, kHigh, &(r->s.*kField))) return "";
  return "is not a number from " + std::to_string(kLow) + " to " + std::to_string(kHigh);
}

std::string TopicPrefix(const std::string& v, CReading* r) {
  if (v.empty()) return "";  // keeps the default
  // Stored before it is judged, which does no harm: a refusal makes LoadSettings return before it
  // copies anything to its caller.
  r->s.mqttPrefix = v;
  return TopicWord(v, true) ? "" : "holds a wildcard or a blank";
}

std::string PanelCharset(const std::string& v, CReading* r) {
  r->s.panelCharset = v;
  // Only the form is checked, not whether iconv knows the name. A '-' may stand inside, as in
  // ISO-8859-1, but not in front; empty passes.
  if (!v.empty() && (v[0] == '-' ||
                     v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi"
                                         "jklmnopqrstuvwxyz0123456789_.:-") != std::string::npos)) {
    return "is not a character set name (iconv -l lists them)";
  }
  return "";
}

// Empty is allowed and leaves the module open; the reconciler's Module() then works it out from
// the host, the batch file or the outbox.
std::string ModuleKey(const std::string& v, CReading* r) {
  r->s.module = v;
  return v.empty() || TopicWord(v, false) ? "" : "is not a module name";
}

// A value here replaces the site LoadSettings was called with. The settings file has been found by
// then, but the defaults of FillSiteDefaults follow the new site.
std::string Site(const std::string& v, CReading* r) {
  if (!v.empty()) r->s.site = v;
  return "";
}

// What stands in a topic level, a Home Assistant id ([a-zA-Z0-9_-]) and an
// HTTP header alike.
bool SiteWord(const std::string& v) {
  return !v.empty() && v.size() <= 64 &&
         v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
             std::string::npos;
}

std::string SiteId(const std::string& v, CReading* r) {
  if (v.empty()) return "";  // keeps the default
  r->s.siteId = v;
  return SiteWord(v) ? ""
                     : "is not a site name (1 to 64 letters, digits, _ or -: it stands in MQTT "
                       "topics, Home Assistant ids and HTTP headers)";
}

std::string Sinks(const std::string& v, CReading* r) {
  r->sinks = v;
  // Tells "RELAY_SINKS=" (no sinks at all) from a file without the key (the kinds that run by
  // default); the text is empty in both cases.
  r->sinksGiven = true;
  return "";
}

std::string EventTypeRanges(const std::string& v, CReading* r) {
  r->eventTypes = v;
  return "";
}

std::string DefaultEventType(const std::string& v, CReading* r) {
  r->s.defaultEventType = v;
  // Empty is refused, since EventTypeOf falls back on this word for every key outside the ranges.
  return TopicWord(v, false) ? "" : "is not an event type (one word)";
}

std::string Discovery(const std::string& v, CReading* r) {
  // The words are compared as written: "On" or an empty value is an error, not a guess.
  if (v == "on" || v == "1" || v == "yes" || v == "true") {
    r->s.discovery = true;
  } else if (v == "off" || v == "0" || v == "no" || v == "false") {
    r->s.discovery = false;
  } else {
    return "is neither on nor off";
  }
  return "";
}

std::string DiscoveryPrefix(const std::string& v, CReading* r) {
  r->s.discoveryPrefix = v;
  // Unlike TopicPrefix, an empty value does not keep the default: TopicWord refuses it.
  return TopicWord(v, true) ? "" : "holds a wildcard or a blank";
}

struct CKeyRow {
  const char* key;
  KeyReader read;
};

// Every key the relay knows; a key not here is warned about and ignored.
const CKeyRow kKeys[] = {
    {"MQTT_HOST", Text<&CSettings::mqttHost>},
    {"MQTT_PORT", Number<&CSettings::mqttPort, 1, 65535>},
    {"MQTT_USER", Text<&CSettings::mqttUser>},
    {"MQTT_PASSWORD_FILE", Text<&CSettings::mqttPasswordFile>},
    {"MQTT_TOPIC_PREFIX", TopicPrefix},
    {"MQTT_CLIENT_ID", Text<&CSettings::mqttClientId>},
    {"MQTT_KEEPALIVE", Number<&CSettings::mqttKeepalive, 5, 65535>},
    {"MQTT_RECONNECT_MAX", Number<&CSettings::mqttReconnectMax, 1, 3600>},
    {"MQTT_CA_FILE", Text<&CSettings::mqttCaFile>},
    {"MQTT_CERT_FILE", Text<&CSettings::mqttCertFile>},
    {"MQTT_KEY_FILE", Text<&CSettings::mqttKeyFile>},
    {"MQTT_REDELIVER_SECONDS", Number<&CSettings::mqttRedeliverSeconds, 0, 31536000>},
    {"WEBHOOK_URL", Text<&CSettings::webhookUrl>},
    {"WEBHOOK_TOKEN_FILE", Text<&CSettings::webhookTokenFile>},
    {"WEBHOOK_SECRET_FILE", Text<&CSettings::webhookSecretFile>},
    {"WEBHOOK_CA_FILE", Text<&CSettings::webhookCaFile>},
    {"WEBHOOK_RETRY_MAX", Number<&CSettings::webhookRetryMax, 1, 3600>},
    {"PANEL_CHARSET", PanelCharset},
    {"MODULE", ModuleKey},
    {"HANDOFF_TIMEOUT", Number<&CSettings::timeoutSeconds, 1, 9999>},
    {"RELAY_DATABASE", Text<&CSettings::database>},
    {"RELAY_SITE", Site},
    {"SITE", SiteId},
    {"RELAY_STATUS_SOCKET", Text<&CSettings::statusSocket>},
    {"RELAY_SINKS", Sinks},
    {"RELAY_RETENTION_DAYS", Number<&CSettings::retentionDays, 1, 36500>},
    {"LOG_RETENTION_DAYS", Number<&CSettings::logRetentionDays, 1, 36500>},
    {"RELAY_RECONCILE_SECONDS", Number<&CSettings::reconcileSeconds, 1, 3600>},
    {"RELAY_STATUS_SECONDS", Number<&CSettings::statusSeconds, 1, 3600>},
    {"RELAY_EVENT_TYPES", EventTypeRanges},
    {"RELAY_EVENT_TYPE", DefaultEventType},
    {"HA_DISCOVERY", Discovery},
    {"HA_DISCOVERY_PREFIX", DiscoveryPrefix},
};

const CKeyRow* FindKey(const std::string& key) {
  for (const CKeyRow& row : kKeys) {
    // An exact match, case included: "mqtt_host" is an unknown key. The row belongs to the static
    // table and stays valid.
    if (key == row.key) return &row;
  }
  return nullptr;
}

// KEY=VALUE, blanks around both dropped and one pair of matching quotes
// stripped from the value; false for a line without '='.
bool SplitLine(const std::string& line, std::string* key, std::string* value) {
  // The first '=' splits, so a value may hold more of them, as a URL ending in ?a=b does.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(line.substr(0, eq));
  std::string v = Trim(line.substr(eq + 1));
  // The size test keeps a lone quote from being taken for both ends of a pair. Blanks were trimmed
  // before this, so those inside the quotes stay: " a " in quotes keeps its two blanks.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    v = v.substr(1, v.size() - 2);
  }
  *value = v;
  return true;
}

// Every line of the file into `r`; the first bad value ends the reading.
std::string ReadLines(std::istream& in, const std::string& path, CReading* r,
                      std::vector<std::string>* warnings) {
  std::string raw;
  int n = 0;
  while (std::getline(in, raw)) {
    // Blank lines and remarks count too, so the number in a message is the one an editor shows.
    ++n;
    std::string line = Trim(raw);
    // A '#' opens a remark only at the start of a line; after a value it is part of the value.
    if (line.empty() || line[0] == '#') continue;
    std::string k, v;
    if (!SplitLine(line, &k, &v)) {
      warnings->push_back(path + ":" + std::to_string(n) + ": not KEY=VALUE, ignored");
      continue;
    }
    const CKeyRow* row = FindKey(k);
    if (row == nullptr) {
      std::vector<std::string> names;
      for (const CKeyRow& known : kKeys) names.push_back(known.key);
      std::string nearest = cmdline::NearestName(k, names);
      warnings->push_back(path + ":" + std::to_string(n) + ": unknown key '" + k + "', ignored" +
                          (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
      continue;
    }
    // Keys are read in the order of the file, so of two lines with the same key the later one
    // normally stands.
    std::string why = row->read(v, r);
    if (!why.empty()) {
      std::ostringstream o;
      o << path << ":" << n << ": " << k << "='" << v << "' " << why;
      return o.str();
    }
  }
  return "";
}

// The defaults that follow from the site.
void FillSiteDefaults(CSettings* s) {
  // Runs after the last line is read, because RELAY_SITE may stand anywhere in the file. With the
  // site /srv/plant and no key given, the database is /srv/plant/relay.sqlite.
  if (s->database.empty()) s->database = s->site + "/relay.sqlite";
  if (s->statusSocket.empty()) s->statusSocket = s->site + "/zodivev.status";
  if (s->mqttClientId.empty()) s->mqttClientId = "orvaldix-relay-" + DefaultSiteId(s->site);
  if (s->siteId.empty()) s->siteId = DefaultSiteId(s->site);
}

// MQTT_HOST names the broker.
std::string CheckMqtt(const CSettings& s) {
  if (s.mqttHost.empty() || s.mqttHost[0] == '-') {
    return "MQTT_HOST='" + s.mqttHost + "' is not a host name";
  }
  return "";
}

// WEBHOOK_URL is an address the webhook sink can POST to.
std::string CheckWebhook(const CSettings& s) {
  if (s.webhookUrl.rfind("https://", 0) != 0 && s.webhookUrl.rfind("http://", 0) != 0) {
    return "WEBHOOK_URL='" + s.webhookUrl +
           "' is not an http:// or https:// address (the webhook sink needs one)";
  }
  return "";
}

// Every kind of sink the relay has; its run entry is in its own file
// (sink_<name>.cpp), made known there.
const CSinkKind kSinkKinds[] = {
    {"mqtt", [](const CSettings&) { return true; }, CheckMqtt},
    {"webhook", [](const CSettings& s) { return !s.webhookUrl.empty(); }, CheckWebhook},
};

// RELAY_SINKS, or the kinds that run by default without it.
std::string ChooseSinks(const std::string& path, const CReading& r, CSettings* s) {
  if (!r.sinksGiven) {
    for (const CSinkKind& kind : kSinkKinds) {
      // Needs WEBHOOK_URL already read: without one, mqtt runs alone; with one, both run.
      if (kind.byDefault(*s)) s->sinks.push_back(kind.name);
    }
    return "";
  }
  std::stringstream ss(r.sinks);
  std::string word;
  while (std::getline(ss, word, ',')) {
    word = Trim(word);
    if (word.empty()) continue;
    if (!FindSinkKind(word)) {
      return path + ": RELAY_SINKS='" + r.sinks + "' names '" + word + "': the sinks are " +
             SinkNames("and");
    }
    // Repeats are dropped and the order of the list is kept: "webhook, mqtt,,webhook" gives
    // webhook, then mqtt.
    if (!s->HasSink(word)) s->sinks.push_back(word);
  }
  return "";
}

// The keys that are only right or wrong together.
std::string CheckTogether(const std::string& path, const CSettings& s) {
  for (const CSinkKind& kind : kSinkKinds) {
    // A kind that is not chosen is not checked: with RELAY_SINKS=mqtt a malformed WEBHOOK_URL
    // passes.
    if (!s.HasSink(kind.name)) continue;
    if (std::string why = kind.check(s); !why.empty()) return path + ": " + why;
  }
  if (!s.mqttPasswordFile.empty() && s.mqttUser.empty()) {
    return path + ": MQTT_PASSWORD_FILE is set but MQTT_USER is not";
  }
  // The two negations make this an exclusive or: true when exactly one of the files is named. Both
  // or neither pass.
  if (!s.mqttCertFile.empty() != !s.mqttKeyFile.empty()) {
    return path + ": MQTT_CERT_FILE and MQTT_KEY_FILE go together";
  }
  return "";
}

// One item of RELAY_EVENT_TYPES: KEY:TYPE or FIRST-LAST:TYPE.
bool ParseEventType(const std::string& item, CEventType* t) {
  size_t colon = item.find(':');
  std::string range = colon == std::string::npos ? "" : Trim(item.substr(0, colon));
  std::string type = colon == std::string::npos ? "" : Trim(item.substr(colon + 1));
  // The search starts at 1 so that a leading '-' is read as a sign. "-5--1:test" has its dash at
  // index 2 and gives the keys -5 to -1; "5000:watchdog" has none, so first and last are both
  // 5000.
  size_t dash = range.find('-', 1);
  bool ok = TopicWord(type, false) && !range.empty();
  if (ok && dash == std::string::npos) {
    ok = ParseKey(range, &t->first);
    t->last = t->first;
  } else if (ok) {
    // A range that runs backwards, such as 8999-8000, is refused; it could match no key.
    ok = ParseKey(Trim(range.substr(0, dash)), &t->first) &&
         ParseKey(Trim(range.substr(dash + 1)), &t->last) && t->first <= t->last;
  }
  t->type = type;
  return ok;
}

// RELAY_EVENT_TYPES=8000-8999:fire,5000:watchdog
std::string ParseEventTypes(const std::string& path, const std::string& list,
                            std::vector<CEventType>* out) {
  std::stringstream ts(list);
  std::string item;
  while (std::getline(ts, item, ',')) {
    item = Trim(item);
    if (item.empty()) continue;
    CEventType t;
    if (!ParseEventType(item, &t)) {
      return path + ": RELAY_EVENT_TYPES='" + list + "': '" + item +
             "' is not KEY:TYPE or FIRST-LAST:TYPE (e.g. 8000-8999:fire)";
    }
    // Overlapping ranges are kept as listed, and EventTypeOf depends on that order.
    out->push_back(t);
  }
  return "";
}

}  // namespace

std::span<const CSinkKind> SinkKinds() { return kSinkKinds; }

const CSinkKind* FindSinkKind(const std::string& name) {
  for (const CSinkKind& kind : kSinkKinds) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

std::string SinkNames(const char* lastJoin) {
  std::string out;
  const size_t n = std::size(kSinkKinds);
  for (size_t i = 0; i < n; ++i) {
    // The last name is joined with the caller's word, the ones before with commas: "mqtt and
    // webhook" for two, "a, b and c" for three.
    if (i > 0) out += i + 1 < n ? ", " : std::string(" ") + lastJoin + " ";
    out += kSinkKinds[i].name;
  }
  return out;
}

const char* const kPluginEventTypes[9] = {"ruhe",       "alarm",    "meldung",
                                          "voralarm",   "stoerung", "organisation",
                                          "inspektion", "wartung",  "revision"};

std::string DefaultSiteId(const std::string& folder) {
  char real[4096];
  // Resolved first, so that "." gives the folder's real name. When that fails, the text is used as
  // it came.
  std::string base = realpath(folder.c_str(), real) ? real : folder;
  // Without a '/', find_last_of gives npos, and npos + 1 wraps to 0: the whole text is kept. On
  // host relay1, /srv/plant.a ends as "relay1-plant_a".
  base = base.substr(base.find_last_of('/') + 1);
  return Sanitized(HostName()) + "-" + Sanitized(base);
}

bool CSettings::HasSink(const std::string& name) const {
  return std::find(sinks.begin(), sinks.end(), name) != sinks.end();
}

// Both ends belong to a range, and the first that holds the key wins: with
// "8000-8999:fire,8100:test" the key 8100 is still fire. An exception must therefore be listed
// before the wider range.
std::string CSettings::EventTypeOf(int64_t key) const {
  for (const auto& t : eventTypes) {
    if (key >= t.first && key <= t.last) return t.type;
  }
  return defaultEventType;
}

// Every type an event may get from these settings, then the plug-in's, each once, with the default
// in front.
std::vector<std::string> CSettings::EventTypes() const {
  std::vector<std::string> out{defaultEventType};
  auto add = [&out](const std::string& t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (const auto& t : eventTypes) add(t.type);
  for (const char* t : kPluginEventTypes) add(t);
  return out;
}

namespace {

// The settings file's text (ReadRegularFile: /dev/zero or a FIFO named by
// mistake is refused, not read). No file where none was named is no error.
std::string ReadSettingsFile(const std::string& path, bool named, bool* found, std::string* text) {
  const std::string what = named ? "--conf " + path : "the settings file " + path;
  CFileRead read = ReadRegularFile(path);
  // Asked before the error, because ReadRegularFile leaves error at 0 for a folder or a device: it
  // would pass for an empty file of settings.
  if (!read.notRegular.empty())
    return what + " is " + read.notRegular + ", not a regular file of settings";
  // Only a missing file is excused, and `*found` stays false, so the defaults apply. One that is
  // there but cannot be opened is still an error.
  if (!named && read.error == ENOENT) return "";
  if (read.error != 0) return "cannot read " + what + ": " + std::strerror(read.error);
  *found = true;
  *text = read.text;
  return "";
}

}  // namespace

// Returns "" or the first thing wrong, and writes `*out` only in the first case. Warnings gathered
// before a failure stay in the list.
std::string LoadSettings(const std::string& file, const std::string& site, CSettings* out,
                         std::vector<std::string>* warnings) {
  CReading r;
  r.s.site = site.empty() ? "." : site;
  std::string path = file.empty() ? r.s.site + "/handoff.conf" : file;
  std::string text;
  bool found = false;
  if (std::string err = ReadSettingsFile(path, !file.empty(), &found, &text); !err.empty()) {
    return err;
  }
  if (found) {
    r.s.confFile = path;
    std::istringstream in(text);
    if (std::string err = ReadLines(in, path, &r, warnings); !err.empty()) return err;
  }
  // The order counts: the site's defaults, then the choice of sinks, then the checks, which look
  // only at the sinks chosen.
  FillSiteDefaults(&r.s);
  if (std::string err = ChooseSinks(path, r, &r.s); !err.empty()) return err;
  if (std::string err = CheckTogether(path, r.s); !err.empty()) return err;
  if (std::string err = ParseEventTypes(path, r.eventTypes, &r.s.eventTypes); !err.empty()) {
    return err;
  }
  *out = r.s;
  return "";
}

// Takes the first line only and ignores what follows. Blanks at its ends are part of the secret.
// An empty secret is refused, so "" as the result means failure, with the reason in `*error`.
std::string ReadSecret(const std::string& what, const std::string& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot read " + what + " from '" + file + "': " + std::strerror(errno);
    return "";
  }
  std::string line;
  std::getline(in, line);
  // getline drops the '\n' only; the '\r' of a CRLF file would otherwise fail the control byte
  // check below.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    *error = what + " file '" + file + "' is empty";
    return "";
  }
  // Unsigned, so that the bytes of UTF-8 letters (0x80 and up) pass; as negative chars they would
  // count as below 0x20. A tab is refused.
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) {
      *error = what + " in '" + file + "' holds control bytes";
      return "";
    }
  }
  return line;
}

}  // namespace relay
