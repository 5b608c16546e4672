// SPDX-License-Identifier: Apache-2.0
// One event as the relay stores it: read from the files the plug-in wrote,
// as the hand-off recipes read them, into the JSON object they send, with
// the event's own time and its id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/relay/regular_file.h"
#include "tools/relay/settings.h"

namespace relay {

struct CEvent {
  std::string site;  // SITE=: part of the id
  std::string module;
  std::string name;  // eight hexadecimal digits
  int64_t key = 0;
  // What tells this event from another of the same name (a clock set back
  // names a new event as an old one): the identity of its .ALR, else of the
  // file read, else a digest of its object.
  std::string identity;
  // Found in LOG by the relay, not stored by its batch file: later events
  // may have been stored (and delivered) before it.
  bool late = false;
  // The object's members in order, each value as JSON; "id" stands empty,
  // filled in by Object().
  std::vector<std::pair<std::string, std::string>> members;

  // The object delivered: the members with `seq` and `late` after `time`,
  // and the id.
  std::string Object(int64_t seq, const std::string& id) const;
};

// True for eight hexadecimal digits.
bool IsEventName(const std::string& name);
// True for a decimal integer as the host writes one (%d, 32-bit).
bool IsAlarmKey(const std::string& text, int64_t* key);
// A module name for a topic: printable, no blank, no /, + or #.
bool IsModuleName(const std::string& name);

// Reads the event's file at `path` (relative to `site` unless absolute) and
// builds its object; its event_type is `eventType` (the plug-in's word)
// when given, else the settings' for its key. Warnings (a file that cannot be read, a text not in
// the panel's charset) go to `warnings`; the event is built all the same. A path that is there but
// is no regular file (a folder, a FIFO) is refused: `refusal` says so and the event is not built.
CEvent ReadEvent(const CSettings& settings, const std::string& module, int64_t key,
                 const std::string& path, const std::string& name,
                 std::vector<std::string>* warnings, std::string* refusal,
                 const std::string& eventType = "");

// The watchdog's object: {"site","module","alarm","time","text","id"}.
CEvent WatchdogEvent(const std::string& site, const std::string& module, int64_t alarm,
                     int64_t nowNs);

// The wall clock in seconds, as every part of the relay reads it. Tests
// move it: ORVALDIX_RELAY_TEST_CLOCK_FILE names a file holding seconds to
// add (read at each call; no file, no change).
int64_t WallNow();

// LOG/ as it is spelt in `site` (log/ is the same folder to the plug-in);
// "" when there is none.
std::string LogFolder(const std::string& site);
// The <hex>.ALR names in the folder `dir`, sorted (the order the events came
// within one run of the host).
std::vector<std::string> AlrFiles(const std::string& dir);
// The module of the site's one batch file (<MODULE>.BAT); "" for none or
// several.
std::string BatchFileModule(const std::string& site);
// The first line of a file, CR dropped.
std::string FirstLine(const std::string& file);

// Local time with its offset, ISO 8601: 2024-12-05T13:00:00+01:00.
std::string IsoLocal(int64_t unixSeconds);

// Panel bytes in UTF-8 from `charset` (CP1252 when empty); bytes the
// charset cannot decode make the whole text ISO-8859-1 (every byte maps).
std::string ToUtf8(const std::string& raw, const std::string& charset, bool* fellBack);

}  // namespace relay
