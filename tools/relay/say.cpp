// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/say.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace relay {

namespace {

std::mutex sayMutex;

// The journal's stream as systemd hands it over ("DEVICE:INODE"), read once.
struct CJournalStream {
  unsigned long long dev = 0, ino = 0;
  bool given = false;
};

// Whether stderr is the journal's stream (the unit's StandardError=journal)
// now: looked at for each line, as the host does for its stdout, since a
// test or a wrapper may hand the relay another stderr.
bool ToJournal() {
  static const CJournalStream stream = [] {
    CJournalStream s;
    const char* js = std::getenv("JOURNAL_STREAM");
    s.given = js && std::sscanf(js, "%llu:%llu", &s.dev, &s.ino) == 2;
    return s;
  }();
  struct stat st;
  return stream.given && fstat(STDERR_FILENO, &st) == 0 && stream.dev == st.st_dev &&
         stream.ino == st.st_ino;
}

}  // namespace

void Say(Level level, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  char priority[8] = "";
  if (ToJournal()) std::snprintf(priority, sizeof priority, "<%d>", static_cast<int>(level));
  std::lock_guard<std::mutex> lock(sayMutex);
  std::fprintf(stderr, "%sorvaldix-relay: %s%s\n", priority,
               level == Level::kWarning ? "warning: " : "", buf);
  std::fflush(stderr);
}

}  // namespace relay
