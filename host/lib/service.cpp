// SPDX-License-Identifier: Apache-2.0
// The service object and the host's status output.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frame/host/zodivev.h"
#include "host/lib/checking.h"
#include "host/lib/host_status.h"
#include "host/lib/journal.h"
#include "host/lib/json_text.h"
#include "host/lib/panel_text.h"
#include "host/lib/port_watch.h"
#include "host/lib/status_lines.h"
#include "host/lib/status_queue.h"
#include "platform/posix/eintr.h"

namespace zodivev {
namespace {
std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}
StatusFormat g_format = StatusFormat::kText;
}  // namespace

void SetStatusFormat(StatusFormat format) { g_format = format; }

namespace {

// Panel text comes in the modules' lines; the host's own are its own.
bool FromModule(const char* source) {
  return source != nullptr && std::strcmp(source, "zodivev") != 0;
}

// The text of a status line as shown in the text format.
std::string ShownText(const char* source, const char* text) {
  return FromModule(source) ? PanelTextShown(text) : EscapeControlBytes(text);
}

// The journal's stream as systemd hands it over ("DEVICE:INODE"), read
// once; {0, 0} without one.
struct CJournalStream {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool given = false;
};

const CJournalStream& JournalStream() {
  static const CJournalStream stream = [] {
    CJournalStream s;
    const char* value = std::getenv("JOURNAL_STREAM");
    s.given = value != nullptr && std::sscanf(value, "%llu:%llu", &s.device, &s.inode) == 2;
    return s;
  }();
  return stream;
}

// Whether stdout is the journal now: looked at for each line, as stdout can
// be replaced (a test, a command that redirects it) while the host runs.
bool StdoutIsJournal() {
  const CJournalStream& journal = JournalStream();
  if (!journal.given) return false;
  struct stat st {};
  return fstat(1, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == journal.device &&
         static_cast<unsigned long long>(st.st_ino) == journal.inode;
}

// syslog's names of the priorities StatusPriority gives (sd-daemon.h).
const char* PriorityName(int priority) {
  switch (priority) {
    case 3:
      return "err";
    case 4:
      return "warning";
    case 5:
      return "notice";
    default:
      return "info";
  }
}

// The MESSAGE_ID of a line: by its words for a module's, "port state" for
// the host's own on a port, "other" for the rest of the host's.
const char* JournalId(const char* source, const char* text, bool onPort) {
  using hoststatus::LineKind;
  const char* kind = "other";
  switch (FromModule(source) ? hoststatus::KindOfLine(text) : LineKind::kOther) {
    case LineKind::kEvent:
      kind = "event";
      break;
    case LineKind::kHandoffNotStarted:
    case LineKind::kHandoffFailed:
    case LineKind::kHandoffKilled:
      kind = "hand-off failed";
      break;
    case LineKind::kWatchdogAlarm:
      kind = "watchdog alarm";
      break;
    case LineKind::kNotStored:
      kind = "not stored";
      break;
    case LineKind::kStoredAgain:
      kind = "stored again";
      break;
    case LineKind::kResend:
      kind = "resend";
      break;
    case LineKind::kPortState:
      kind = "port state";
      break;
    case LineKind::kOther:
      if (onPort) kind = "port state";
      break;
  }
  for (const CJournalId& id : kJournalIds)
    if (std::strcmp(id.kind, kind) == 0) return id.id;
  return kJournalIds[0].id;  // not reached: every kind has its row
}

// A journal entry as one queued line: a mark no text line starts with, then
// the fields, each ended by a NUL (which no field holds: they are C strings).
constexpr char kEntryMark = '\x1E';

std::string JournalEntry(const std::vector<std::string>& fields) {
  std::string entry(1, kEntryMark);
  for (const std::string& f : fields) entry += f + '\0';
  return entry;
}

// One status line as shown, with its line end: stamped when it is made, so
// that a line that waited in the queue keeps the time of what it reports.
// A line for the journal is an entry of its fields (JournalEntry).
std::string FormatStatusLine(const char* source, const char* text, const char* module = nullptr,
                             const char* port = nullptr) {
  if (g_format == StatusFormat::kText && StdoutIsJournal()) {
    if (journal::TakesEntries()) return JournalEntry(JournalFields(source, text, module, port));
    // The journal stamps each line itself and files it by its priority.
    return "<" + std::to_string(StatusPriority(text)) + ">" + source + ": " +
           ShownText(source, text) + "\n";
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const bool fromModule = FromModule(source);
  std::string line;
  if (g_format == StatusFormat::kJson) {
    // ISO 8601 with the offset (+01:00), so that a shipper on another zone
    // or past a change of daylight saving time reads the right instant; the
    // level is the journal's priority of the line, by number and by name.
    char iso[40], offset[8];
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(offset, sizeof offset, "%z", &local);
    const int priority = StatusPriority(text);
    line = "{\"time\":\"";
    line += iso;
    if (std::strlen(offset) == 5) {  // +hhmm
      line.append(offset, 3);
      line += ':';
      line.append(offset + 3, 2);
    }
    line += "\",\"priority\":" + std::to_string(priority) + ",\"level\":\"" +
            PriorityName(priority) + "\",\"module\":";
    AppendJsonText(&line, source);
    line += ",\"text\":";
    if (fromModule)
      AppendPanelTextJson(&line, text);
    else
      AppendJsonText(&line, text);
    line += "}\n";
  } else {
    line = stamp;
    line += ' ';
    line += source;
    line += ": ";
    line += ShownText(source, text);
    line += '\n';
  }
  return line;
}

// Writes one whole line to stdout; false when stdout did not take it.
// Through the C library's stream, in turn with what else a command prints.
bool WriteToStdoutStream(const std::string& line) {
  std::lock_guard<std::mutex> guard(OutputLock());
  bool taken = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  taken = std::fflush(stdout) == 0 && taken;
  // A failed write leaves the error flag set; the next line tries afresh.
  if (!taken) std::clearerr(stdout);
  return taken;
}

// The same on the descriptor itself, for the writer thread: blocked in a
// stalled write it must not hold the stream's lock, which the ends of a
// process take to flush the streams (exit, and the sanitizers' _exit), or a
// stalled stdout would hang the end after all.
bool WriteToStdoutDescriptor(const std::string& line) {
  std::lock_guard<std::mutex> guard(OutputLock());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    auto n = platform::RetryOnEintr([&] { return write(1, p, left); });
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A queued line out: a journal entry to the journal, and should it not take
// it, as the stream's "<N>MESSAGE" line to `write` after all; a text line to
// `write`.
bool WriteLine(const std::string& line, bool (*write)(const std::string&)) {
  if (line.empty() || line[0] != kEntryMark) return write(line);
  std::vector<std::string> fields;
  std::string message, priority = "6";
  for (size_t at = 1; at < line.size();) {
    const size_t end = line.find('\0', at);
    fields.push_back(line.substr(at, end - at));
    if (fields.back().rfind("MESSAGE=", 0) == 0) message = fields.back().substr(8);
    if (fields.back().rfind("PRIORITY=", 0) == 0) priority = fields.back().substr(9);
    at = end == std::string::npos ? line.size() : end + 1;
  }
  return journal::Send(fields) || write("<" + priority + ">" + message + "\n");
}

// Set once by StartStatusWriter and never destroyed: the modules' threads
// may report until the process ends.
std::atomic<CStatusQueue*> g_queue{nullptr};

}  // namespace

namespace {

void PrintAbout(const char* source, const char* text, const char* module, const char* port) {
  if (checking::CollectStatus(source, ShownText(source, text))) return;
  std::string line = FormatStatusLine(source, text, module, port);
  if (CStatusQueue* queue = g_queue.load(std::memory_order_acquire)) {
    if (!queue->Push(std::move(line))) hoststatus::StatusDropped(source != nullptr ? source : "");
  } else
    WriteLine(line, WriteToStdoutStream);
}

}  // namespace

void PrintStatus(const char* source, const char* text) {
  PrintAbout(source, text, nullptr, nullptr);
}

void PrintPortStatus(const std::string& module, const std::string& port, const char* text) {
  PrintAbout("zodivev", text, module.empty() ? nullptr : module.c_str(), port.c_str());
}

std::vector<std::string> JournalFields(const char* source, const char* text, const char* module,
                                       const char* port) {
  if (source == nullptr) source = "";
  if (text == nullptr) text = "";
  std::vector<std::string> fields = {
      std::string("MESSAGE=") + source + ": " + ShownText(source, text),
      "PRIORITY=" + std::to_string(StatusPriority(text)),
      "SYSLOG_IDENTIFIER=zodivev",
      std::string("MODULE=") + (module != nullptr ? module : source),
  };
  // A module's own line is about its one port, when it has one.
  const std::string shownPort =
      port != nullptr ? port : (FromModule(source) ? portwatch::PortOfModule(source) : "");
  if (!shownPort.empty()) fields.push_back("ZODIVEV_PORT=" + shownPort);
  long long key = 0;
  if (FromModule(source) && hoststatus::KeyOfLine(text, &key))
    fields.push_back("EVENT_KEY=" + std::to_string(key));
  fields.push_back(std::string("MESSAGE_ID=") + JournalId(source, text, port != nullptr));
  return fields;
}

void StartStatusWriter(size_t capacity) {
  if (g_queue.load() != nullptr) return;
  try {
    auto* queue = new CStatusQueue(
        capacity, [](const std::string& line) { return WriteLine(line, WriteToStdoutDescriptor); },
        [](uint64_t dropped) {
          return FormatStatusLine("zodivev",
                                  (std::to_string(dropped) + " status lines dropped").c_str());
        });
    g_queue.store(queue, std::memory_order_release);
  } catch (const std::exception&) {
    // No thread to be had: the lines are written at once, as before.
  }
}

bool FlushStatus(int stallMs, int totalMs) {
  CStatusQueue* queue = g_queue.load(std::memory_order_acquire);
  return queue == nullptr || queue->Flush(stallMs, totalMs);
}

}  // namespace zodivev

CHostService::CHostService(const char* moduleName) {
  std::snprintf(moduleName_, sizeof moduleName_, "%s", moduleName);
}

CHostService::~CHostService() = default;

int CHostService::ShowStatus(const char* text) {
  zodivev::PrintStatus(moduleName_, text != nullptr ? text : "");
  zodivev::hoststatus::ModuleLine(moduleName_, text);
  zodivev::portwatch::ModuleSpoke();
  return 1;
}

CDosFile::CDosFile(const char* path) { std::snprintf(path_, sizeof path_, "%s", path); }
CDosFile::~CDosFile() = default;
