// SPDX-License-Identifier: Apache-2.0
// The relay's settings: handoff.conf, the file the hand-off recipes read,
// with the relay's own keys beside theirs. KEY=VALUE lines read as data by
// the recipes' rules (blank lines and # lines skipped, blanks around key and
// value dropped, one pair of matching quotes stripped, nothing interpreted).
// Secrets stand in files of their own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/relay/sink.h"

namespace relay {

struct CEventType {
  int64_t first;
  int64_t last;
  std::string type;
};

struct CSettings {
  std::string confFile;  // where they were read from ("" when there was none)
  std::string site;      // the host's working folder, with LOG/ in it
  // SITE=: this site's name in every topic, id and label it publishes, so
  // that two sites on one broker never look alike. [A-Za-z0-9_-] only.
  std::string siteId;
  std::string database;  // the outbox
  std::string statusSocket;
  std::string module;  // MODULE=: the module's name when the call gives none
  std::string panelCharset;
  int timeoutSeconds = 10;  // HANDOFF_TIMEOUT: one request's bound
  int retentionDays = 30;
  // LOG_RETENTION_DAYS: how long prune-log keeps LOG's event files and day
  // logs (those of events every sink has delivered).
  int logRetentionDays = 90;
  int reconcileSeconds = 5;
  int statusSeconds = 2;
  std::vector<std::string> sinks;  // the names of rows of SinkKinds()

  std::string mqttHost = "localhost";
  int mqttPort = 1883;
  std::string mqttUser;
  std::string mqttPasswordFile;
  std::string mqttPrefix = "orvaldix";
  std::string mqttClientId;
  int mqttKeepalive = 30;
  int mqttReconnectMax = 30;
  std::string mqttCaFile;
  std::string mqttCertFile;
  std::string mqttKeyFile;
  // A broker that lost its state: the rows added within this many seconds
  // are delivered again (0: none).
  int mqttRedeliverSeconds = 3600;

  std::string webhookUrl;
  std::string webhookTokenFile;
  std::string webhookSecretFile;
  std::string webhookCaFile;
  int webhookRetryMax = 60;

  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
  std::vector<CEventType> eventTypes;
  std::string defaultEventType = "alarm";

  bool HasSink(const std::string& name) const;
  std::string EventTypeOf(int64_t key) const;
  // Every type an event may carry: the default first, the configured ones,
  // and the plug-in's own words (ORVALDIX_EVENT_TYPE).
  std::vector<std::string> EventTypes() const;
};

// Reads `file` (or `<site>/handoff.conf` when `file` is empty; no file there
// is no error: every key keeps its default). Returns "" or what is wrong,
// naming the file, the line, the key and the value. Warnings (unknown keys,
// lines that are not KEY=VALUE) go to `warnings`.
std::string LoadSettings(const std::string& file, const std::string& site, CSettings* out,
                         std::vector<std::string>* warnings);

// The kinds of sink, one row each (settings.cpp's kSinkKinds), in the
// order their threads start and RELAY_SINKS' default lists them.
std::span<const CSinkKind> SinkKinds();
// The row named `name`, or nullptr.
const CSinkKind* FindSinkKind(const std::string& name);
// Every kind's name, the last two joined by `lastJoin` ("and", "or").
std::string SinkNames(const char* lastJoin);

// The plug-in's event types, as it names them in ORVALDIX_EVENT_TYPE.
extern const char* const kPluginEventTypes[9];

// A site's name as the default gives it: the host's name and the folder's
// base name, each with every byte that is no letter, digit, _ or - made _.
std::string DefaultSiteId(const std::string& folder);

// A secret: the first line of its file, CR dropped; "" and `error` set when
// the file cannot be read, is empty or holds control bytes.
std::string ReadSecret(const std::string& what, const std::string& file, std::string* error);

}  // namespace relay
