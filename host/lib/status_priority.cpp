// SPDX-License-Identifier: Apache-2.0
// The priority of a status line, told by the known forms of its text, for
// a journal that files lines by priority (journalctl -p warning).
#include <cstring>

#include "host/lib/status_lines.h"

namespace zodivev {

namespace {

enum class Where { kStart, kAnywhere };

struct CForm {
  Where where;
  const char* text;
  int priority;
};

// syslog's levels: 3 an error (something does not work until it is mended),
// 4 a warning (something was lost or may go wrong), 6 the rest. The first
// form that fits decides.
constexpr CForm kForms[] = {
    {Where::kStart, "Cannot open ", 3},  // the plug-in: its port
    {Where::kStart, "cannot open ", 3},  // the host: port, device
    {Where::kStart, "cannot use settings file ", 3},
    {Where::kStart, "cannot write ", 3},       // an event's files
    {Where::kStart, "not acknowledged: ", 3},  // an event not stored: its frame gets no ACK
    {Where::kStart, "the panel sent the event just stored again", 4},  // its ACK came late
    {Where::kStart, "No WatchDog received", 4},                        // the watchdog's alarm
    {Where::kStart, "warning: ", 4},
    {Where::kStart, "cannot start ", 4},  // a hand-off not made
    {Where::kAnywhere, " ended with exit code ", 4},
    {Where::kAnywhere, " was killed by signal ", 4},
    {Where::kStart, "settings file not saved", 4},
    {Where::kAnywhere, " status lines dropped", 4},
    {Where::kAnywhere, " trace lines dropped", 4},
    {Where::kAnywhere, " only in case and are ignored", 4},
    {Where::kAnywhere, " is outside the telegram; using ", 4},
    {Where::kStart, "Bad request", 4},
    {Where::kStart, "Invalid pipe-connection", 4},
};

}  // namespace

int StatusPriority(const char* text) {
  if (text == nullptr) return 6;
  for (const CForm& form : kForms) {
    bool fits = form.where == Where::kStart
                    ? std::strncmp(text, form.text, std::strlen(form.text)) == 0
                    : std::strstr(text, form.text) != nullptr;
    if (fits) return form.priority;
  }
  return 6;
}

}  // namespace zodivev
