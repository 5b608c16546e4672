// SPDX-License-Identifier: Apache-2.0
// The host's status lines: what the modules and the host itself say, printed
// to stdout (or the journal) whole, from any thread, without a caller ever
// waiting for a stdout that takes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "frame/host/host_api.h"

namespace zodivev {

enum class StatusFormat { kText, kJson };
ZODIVEV_API void SetStatusFormat(StatusFormat format);

// Prints one status line to stdout, whole and at once, from any thread:
// "YYYY-MM-DD HH:MM:SS SOURCE: text" (control bytes escaped as \xNN), or one
// JSON object per line. The host's own messages use the source "zodivev".
// Once StartStatusWriter was called the line is queued and the call never
// waits for stdout; before that it is written at once.
// When stdout is the journal (JOURNAL_STREAM names its device and inode), a
// text line is "<N>SOURCE: text" instead: its syslog priority (StatusPriority)
// and no time stamp, which the journal adds itself.
// When stdout is the journal and the journal's socket is there, the line
// goes to the journal through its native protocol instead, with the fields
// of JournalFields, so that a site can filter them (journalctl
// MODULE=ORVALDIX MESSAGE_ID=...); should the journal not take it, it goes
// to stdout as "<N>SOURCE: text" after all.
ZODIVEV_API void PrintStatus(const char* source, const char* text);
// As PrintStatus, for a line of the host's own on `module`'s port `port`:
// the journal files it under that module and port.
ZODIVEV_API void PrintPortStatus(const std::string& module, const std::string& port,
                                 const char* text);

// The journal's fields of a status line, each "NAME=value": MESSAGE (as the
// text format shows it, without the time), PRIORITY (StatusPriority),
// SYSLOG_IDENTIFIER=zodivev, MODULE (the module the line is about: the
// source, or the module whose port a line of the host's own is about),
// ZODIVEV_PORT when it is known (`port`, or a module's one port),
// EVENT_KEY where the line's words name an alarm key, and MESSAGE_ID by the
// kind of the line (kJournalIds).
ZODIVEV_API std::vector<std::string> JournalFields(const char* source, const char* text,
                                                   const char* module, const char* port);

// The MESSAGE_ID of each kind of status line: fixed, for filters and
// catalogues that outlive a version.
struct CJournalId {
  const char* kind;
  const char* id;
};
constexpr CJournalId kJournalIds[] = {
    {"event", "7d7938dd747344459318feee6bc73d65"},
    {"hand-off failed", "8eef5d3ebea5437bafee811519aadb3d"},
    {"watchdog alarm", "db304f14b6464dcdb9a4150d5f470d9f"},
    {"not stored", "6f2b54e8953e4163aa65028c22f7c740"},
    {"stored again", "2369a47589ea4a98a66f3cc1b8ccf5b3"},
    {"resend", "d3fa5ea43b5f4cd8b2c8cbd9c2ba2d56"},
    {"port state", "9595367ee11549258beac1bdc31d2e55"},
    {"other", "a2aa31a2f66a49f6aa5180857ab47f18"},
};

// The syslog priority of a status line's text: 3 for an error ("Cannot open
// COM2."), 4 for a warning (the watchdog's alarm, a hand-off not made or
// failed, lines dropped), 6 for the rest.
ZODIVEV_API int StatusPriority(const char* text);

// From now on status lines go through a queue of `capacity` lines (at least 1)
// to a thread of their own that writes them to stdout, so that a stdout that
// takes nothing (a pipe nobody reads, a stalled journal, a terminal on hold)
// never holds up a caller. With the queue full, further lines are dropped
// and counted; once stdout takes lines again the count is said as a host
// line "N status lines dropped", where the gap is. Call once, from the main
// thread, before the modules start (the writer inherits its signal mask).
ZODIVEV_API void StartStatusWriter(size_t capacity);
constexpr size_t kDefaultStatusQueueLines = 1024;

// Waits until the queued lines are written: gives up once stdout has taken
// nothing for `stallMs`, or after `totalMs` in all, so that a stalled stdout
// never holds up the end. true when every line is out (also without a
// writer). From the thread that ends the process, before it ends.
ZODIVEV_API bool FlushStatus(int stallMs = 2000, int totalMs = 10000);

}  // namespace zodivev
