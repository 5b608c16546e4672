// SPDX-License-Identifier: Apache-2.0
// One event as the relay stores it: read from the files the plug-in wrote,
// as the hand-off recipes read them, into the JSON object they send, with
// the event's own time and its id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/relay/settings.h"

namespace relay {

struct CEvent {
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
// builds its object. Warnings (a file that cannot be read, a text not in the
// panel's charset) go to `warnings`; the event is built all the same. A path
// that is there but is no regular file (a folder, a FIFO) is refused:
// `refusal` says so and the event is not built.
CEvent ReadEvent(const CSettings& settings, const std::string& module, int64_t key,
                 const std::string& path, const std::string& name,
                 std::vector<std::string>* warnings, std::string* refusal);

// The identity of an event's .ALR file ("<seconds>.<nanoseconds>:<size>"
// of its time and size): "" when it is not a regular file.
std::string FileIdentity(const std::string& file);

// A file read whole, when it is a regular one: looked at before it is
// opened (a FIFO would block the open, a device such as /dev/zero never
// end), opened without blocking and looked at again (it may have been
// replaced between).
struct CFileRead {
  int error = 0;           // errno of what failed; 0 when read or not regular
  std::string notRegular;  // what it is when it is there but no regular file
  std::string text;
  int64_t mtime = 0;
  std::string identity;  // as FileIdentity
};
CFileRead ReadRegularFile(const std::string& path);

// The watchdog's object: {"module","alarm","time","text","id"}.
CEvent WatchdogEvent(const std::string& module, int64_t alarm, int64_t nowNs);

// Local time with its offset, ISO 8601: 2024-12-05T13:00:00+01:00.
std::string IsoLocal(int64_t unixSeconds);

// Panel bytes in UTF-8 from `charset` (CP1252 when empty); bytes the
// charset cannot decode make the whole text ISO-8859-1 (every byte maps).
std::string ToUtf8(const std::string& raw, const std::string& charset, bool* fellBack);

}  // namespace relay
