// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmdline/trim.h"

namespace relay {
namespace {

// A settings file may have CRLF line ends and any white space around a word.
std::string Trim(const std::string& s) { return cmdline::TrimBlanks(s, " \t\r\n\f\v"); }

bool ParseInt(const std::string& v, int low, int high, int* out) {
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::stoi(v);
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

bool ParseKey(const std::string& v, int64_t* out) {
  if (v.empty() || v.size() > 11) return false;
  size_t i = v[0] == '-' ? 1 : 0;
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
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string Sanitized(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (isalnum(c) || c == '-' || c == '_') ? char(c) : '_';
  return out;
}

}  // namespace

bool CSettings::HasSink(const std::string& name) const {
  return std::find(sinks.begin(), sinks.end(), name) != sinks.end();
}

std::string CSettings::EventTypeOf(int64_t key) const {
  for (const auto& t : eventTypes) {
    if (key >= t.first && key <= t.last) return t.type;
  }
  return defaultEventType;
}

std::vector<std::string> CSettings::EventTypes() const {
  std::vector<std::string> out{defaultEventType};
  for (const auto& t : eventTypes) {
    if (std::find(out.begin(), out.end(), t.type) == out.end()) out.push_back(t.type);
  }
  return out;
}

std::string LoadSettings(const std::string& file, const std::string& site, CSettings* out,
                         std::vector<std::string>* warnings) {
  CSettings s;
  s.site = site.empty() ? "." : site;
  std::string path = file.empty() ? s.site + "/handoff.conf" : file;
  std::ifstream in(path, std::ios::binary);
  std::string sinks;
  bool sinksGiven = false;
  std::string eventTypes;
  auto bad = [&](int line, const std::string& key, const std::string& value,
                 const std::string& why) {
    std::ostringstream o;
    o << path << ":" << line << ": " << key << "='" << value << "' " << why;
    return o.str();
  };
  if (in) {
    s.confFile = path;
    std::string raw;
    int n = 0;
    while (std::getline(in, raw)) {
      ++n;
      std::string line = Trim(raw);
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
        warnings->push_back(path + ":" + std::to_string(n) + ": not KEY=VALUE, ignored");
        continue;
      }
      std::string k = Trim(line.substr(0, eq));
      std::string v = Trim(line.substr(eq + 1));
      if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
        v = v.substr(1, v.size() - 2);
      }
      std::string err;
      auto num = [&](int low, int high, int* dst) {
        if (!ParseInt(v, low, high, dst)) {
          err = bad(n, k, v,
                    "is not a number from " + std::to_string(low) + " to " + std::to_string(high));
        }
      };
      if (k == "MQTT_HOST") {
        s.mqttHost = v;
      } else if (k == "MQTT_PORT") {
        num(1, 65535, &s.mqttPort);
      } else if (k == "MQTT_USER") {
        s.mqttUser = v;
      } else if (k == "MQTT_PASSWORD_FILE") {
        s.mqttPasswordFile = v;
      } else if (k == "MQTT_TOPIC_PREFIX") {
        if (!v.empty() && !TopicWord(v, true)) err = bad(n, k, v, "holds a wildcard or a blank");
        if (!v.empty()) s.mqttPrefix = v;
      } else if (k == "MQTT_CLIENT_ID") {
        s.mqttClientId = v;
      } else if (k == "MQTT_KEEPALIVE") {
        num(5, 65535, &s.mqttKeepalive);
      } else if (k == "MQTT_RECONNECT_MAX") {
        num(1, 3600, &s.mqttReconnectMax);
      } else if (k == "MQTT_CA_FILE") {
        s.mqttCaFile = v;
      } else if (k == "MQTT_CERT_FILE") {
        s.mqttCertFile = v;
      } else if (k == "MQTT_KEY_FILE") {
        s.mqttKeyFile = v;
      } else if (k == "WEBHOOK_URL") {
        s.webhookUrl = v;
      } else if (k == "WEBHOOK_TOKEN_FILE") {
        s.webhookTokenFile = v;
      } else if (k == "WEBHOOK_SECRET_FILE") {
        s.webhookSecretFile = v;
      } else if (k == "WEBHOOK_CA_FILE") {
        s.webhookCaFile = v;
      } else if (k == "WEBHOOK_RETRY_MAX") {
        num(1, 3600, &s.webhookRetryMax);
      } else if (k == "PANEL_CHARSET") {
        if (!v.empty() && (v[0] == '-' || v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi"
                                                              "jklmnopqrstuvwxyz0123456789_.:-") !=
                                              std::string::npos)) {
          err = bad(n, k, v, "is not a character set name (iconv -l lists them)");
        }
        s.panelCharset = v;
      } else if (k == "MODULE") {
        if (!v.empty() && !TopicWord(v, false)) err = bad(n, k, v, "is not a module name");
        s.module = v;
      } else if (k == "HANDOFF_TIMEOUT") {
        num(1, 9999, &s.timeoutSeconds);
      } else if (k == "RELAY_DATABASE") {
        s.database = v;
      } else if (k == "RELAY_SITE") {
        if (!v.empty()) s.site = v;
      } else if (k == "RELAY_STATUS_SOCKET") {
        s.statusSocket = v;
      } else if (k == "RELAY_SINKS") {
        sinks = v;
        sinksGiven = true;
      } else if (k == "RELAY_RETENTION_DAYS") {
        num(1, 36500, &s.retentionDays);
      } else if (k == "RELAY_RECONCILE_SECONDS") {
        num(1, 3600, &s.reconcileSeconds);
      } else if (k == "RELAY_STATUS_SECONDS") {
        num(1, 3600, &s.statusSeconds);
      } else if (k == "RELAY_EVENT_TYPES") {
        eventTypes = v;
      } else if (k == "RELAY_EVENT_TYPE") {
        if (!TopicWord(v, false)) err = bad(n, k, v, "is not an event type (one word)");
        s.defaultEventType = v;
      } else if (k == "HA_DISCOVERY") {
        if (v == "on" || v == "1" || v == "yes" || v == "true") {
          s.discovery = true;
        } else if (v == "off" || v == "0" || v == "no" || v == "false") {
          s.discovery = false;
        } else {
          err = bad(n, k, v, "is neither on nor off");
        }
      } else if (k == "HA_DISCOVERY_PREFIX") {
        if (!TopicWord(v, true)) err = bad(n, k, v, "holds a wildcard or a blank");
        s.discoveryPrefix = v;
      } else {
        warnings->push_back(path + ":" + std::to_string(n) + ": unknown key '" + k + "', ignored");
      }
      if (!err.empty()) return err;
    }
  } else if (!file.empty() || errno != ENOENT) {
    return "cannot read the settings file " + path + ": " + std::strerror(errno);
  }

  if (s.database.empty()) s.database = s.site + "/relay.sqlite";
  if (s.statusSocket.empty()) s.statusSocket = s.site + "/zodivev.status";
  if (s.mqttClientId.empty()) {
    char real[4096];
    std::string base = realpath(s.site.c_str(), real) ? real : s.site;
    base = base.substr(base.find_last_of('/') + 1);
    s.mqttClientId = "orvaldix-relay-" + Sanitized(HostName()) + "-" + Sanitized(base);
  }
  if (!sinksGiven) {
    s.sinks.push_back("mqtt");
    if (!s.webhookUrl.empty()) s.sinks.push_back("webhook");
  } else {
    std::stringstream ss(sinks);
    std::string word;
    while (std::getline(ss, word, ',')) {
      word = Trim(word);
      if (word.empty()) continue;
      if (word != "mqtt" && word != "webhook") {
        return path + ": RELAY_SINKS='" + sinks + "' names '" + word +
               "': the sinks are mqtt and webhook";
      }
      if (!s.HasSink(word)) s.sinks.push_back(word);
    }
  }
  if (s.HasSink("webhook")) {
    if (s.webhookUrl.rfind("https://", 0) != 0 && s.webhookUrl.rfind("http://", 0) != 0) {
      return path + ": WEBHOOK_URL='" + s.webhookUrl +
             "' is not an http:// or https:// address (the webhook sink needs one)";
    }
  }
  if (s.HasSink("mqtt") && (s.mqttHost.empty() || s.mqttHost[0] == '-')) {
    return path + ": MQTT_HOST='" + s.mqttHost + "' is not a host name";
  }
  if (!s.mqttPasswordFile.empty() && s.mqttUser.empty()) {
    return path + ": MQTT_PASSWORD_FILE is set but MQTT_USER is not";
  }
  if (!s.mqttCertFile.empty() != !s.mqttKeyFile.empty()) {
    return path + ": MQTT_CERT_FILE and MQTT_KEY_FILE go together";
  }
  // RELAY_EVENT_TYPES=8000-8999:fire,5000:watchdog
  std::stringstream ts(eventTypes);
  std::string item;
  while (std::getline(ts, item, ',')) {
    item = Trim(item);
    if (item.empty()) continue;
    size_t colon = item.find(':');
    std::string range = colon == std::string::npos ? "" : Trim(item.substr(0, colon));
    std::string type = colon == std::string::npos ? "" : Trim(item.substr(colon + 1));
    size_t dash = range.find('-', 1);
    CEventType t;
    bool ok = TopicWord(type, false) && !range.empty();
    if (ok && dash == std::string::npos) {
      ok = ParseKey(range, &t.first);
      t.last = t.first;
    } else if (ok) {
      ok = ParseKey(Trim(range.substr(0, dash)), &t.first) &&
           ParseKey(Trim(range.substr(dash + 1)), &t.last) && t.first <= t.last;
    }
    if (!ok) {
      return path + ": RELAY_EVENT_TYPES='" + eventTypes + "': '" + item +
             "' is not KEY:TYPE or FIRST-LAST:TYPE (e.g. 8000-8999:fire)";
    }
    t.type = type;
    s.eventTypes.push_back(t);
  }
  *out = s;
  return "";
}

std::string ReadSecret(const std::string& what, const std::string& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot read " + what + " from '" + file + "': " + std::strerror(errno);
    return "";
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    *error = what + " file '" + file + "' is empty";
    return "";
  }
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) {
      *error = what + " in '" + file + "' holds control bytes";
      return "";
    }
  }
  return line;
}

}  // namespace relay
