// SPDX-License-Identifier: Apache-2.0
// The outputs of one event: the status line, the event files below ./LOG/,
// the message files or the .MSG file, and the hand-off to the module's
// batch file. Runs on ReceiveThread, one event at a time. An event whose
// files cannot be written whole and durably is not stored: nothing is handed
// on, and its frame gets no ACK (the panel sends it again); a step after the
// files never stops a later one.
#include "events/output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "events/layouts.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "process/handoff.h"

namespace {

constexpr char kLogDir[] = "." PLATFORM_DIR_SEP "LOG";
constexpr char kMessagesSection[] = "Messages";
constexpr char kMsgFile[] = "kjamsg.ini";
constexpr char kMsgFile1[] = "kjamsg1.ini";
constexpr char kMsgFile2[] = "kjamsg2.ini";
// kjamsg1.ini holds the first 14 characters; kjamsg2.ini starts after the
// 15th, so the 15th stands in neither (the readers of these files expect it).
constexpr size_t kFirstPartLen = 14;
constexpr size_t kSecondPartStart = 15;
constexpr char kQuote = '"';

// Copies at most `inSize` bytes of `in` (up to its terminator) into `out`,
// cut to `outSize` with the terminator. A CR or LF becomes a blank: the panel's
// text is outside input and must never add a line to a line-structured file.
void CopyLine(char* out, size_t outSize, const char* in, size_t inSize) {
  if (outSize == 0) return;
  size_t n = 0;
  while (n < inSize && n + 1 < outSize && in[n] != '\0') {
    char c = in[n];
    out[n] = (c == '\r' || c == '\n') ? ' ' : c;
    ++n;
  }
  out[n] = '\0';
}

template <size_t N, size_t M>
void CopyLine(char (&out)[N], const char (&in)[M]) {
  CopyLine(out, N, in, M);
}

// Each run of spaces keeps only its last space; other white space stays.
void Squeeze(const char* in, char* out, size_t outSize) {
  size_t n = 0;
  for (const char* p = in; *p != '\0' && n + 1 < outSize; ++p) {
    if (p[0] == ' ' && p[1] == ' ') continue;
    out[n++] = *p;
  }
  out[n] = '\0';
}

// "text" between double quotes. A text too long for the 256-byte value is
// cut so that the closing quote is kept.
void Quote(const char* text, char* out, size_t outSize) {
  int room = static_cast<int>(outSize) - 3;
  if (room < 0) room = 0;
  std::snprintf(out, outSize, "%c%.*s%c", kQuote, room, text, kQuote);
}

void WriteMessage(const char* file, const char* keyName, const char* text) {
  char quoted[256];
  Quote(text, quoted, sizeof quoted);
  platform::WriteProfileEntry(kMessagesSection, keyName, quoted, file);
}

// The event's texts as the outputs write them: bounded and without CR/LF.
struct CleanTexts {
  char combined[256];
};

// A text built with printf formats, cut at its capacity (the event's texts
// are bounded, so the files' texts always fit).
class CFileText {
 public:
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (size_ + 1 >= sizeof text_) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text_ + size_, sizeof text_ - size_, format, args);
    va_end(args);
    if (n > 0) size_ = std::min(sizeof text_ - 1, size_ + static_cast<size_t>(n));
  }
  const char* data() const { return text_; }
  size_t size() const { return size_; }

 private:
  char text_[2048] = "";
  size_t size_ = 0;
};

void BuildMsgText(CFileText* file, const CleanTexts& t, const CPanelEvent& event) {
  file->Add("%s\n", t.combined);
  file->Add("[Messages]\n");
  const events::CTelegramLayout* layout = events::ConfiguredLayout();
  if (layout == nullptr) return;
  for (std::string line : layout->messageLines(event, Settings)) {
    // The panel's texts never add a line to the file.
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::replace(line.begin(), line.end(), '\n', ' ');
    file->Add("%s\n", line.c_str());
  }
}

// One event file on its way: its text in a temporary file of its own, then
// the name of the event.
struct CEventFile {
  const char* extension;
  bool wanted = false;
  int error = 0;  // why it could not be written; 0 while all is well
  bool linked = false;
  char temp[platform::kTempNameSize] = "";
  char name[16] = "";
};

std::mutex& CursorLock() {
  static std::mutex lock;
  return lock;
}
events::CNameCursor& Cursor() {
  static events::CNameCursor cursor;
  return cursor;
}

// The next name's second (CNameCursor), the clock read at each.
int64_t NextEventSecond() {
  std::lock_guard<std::mutex> guard(CursorLock());
  return Cursor().Next(platform::UnixSeconds());
}

// Writes the event's files (`alr`, and `msg` when wanted) under ONE hex
// name: the process's next (CNameCursor), or when any wanted name of it is
// taken on disk (another module or host writes to LOG too), the next after
// it. The cursor moves past every name tried, so the steps over names
// taken by others are made once in the process's life, not once per event.
//
// Each text goes into a temporary file of its own first, synced, and only
// then gets its name as a hard link. A full disk or a process killed halfway
// so never leaves an empty or cut event file for a batch file to find; a
// link never replaces a file, so another module or host writing to the same
// folder that found the same free second cannot overwrite this event's files
// (whoever comes second takes the next second); and nothing planted at a
// name (a FIFO, a link, a folder) is opened. The folder is synced after the
// links: once this returns (and the panel gets its ACK) the files are on
// disk. `hex` gets the name, also when nothing could be written.
void WriteEventFiles(platform::CFolder& log, CEventFile* alr, CEventFile* msg, const char* alrText,
                     size_t alrSize, const char* msgText, size_t msgSize, char* hex,
                     size_t hexSize) {
  CEventFile* files[2] = {alr, msg};
  const char* texts[2] = {alrText, msgText};
  size_t sizes[2] = {alrSize, msgSize};
  for (int i = 0; i < 2; ++i) {
    if (!files[i]->wanted) continue;
    files[i]->error =
        log.Error() != 0 ? log.Error() : log.WriteTemp(texts[i], sizes[i], files[i]->temp);
  }
  for (;;) {
    events::EventHexName(NextEventSecond(), hex, hexSize);
    bool taken = false;
    for (CEventFile* f : files) {
      std::snprintf(f->name, sizeof f->name, "%s.%s", hex, f->extension);
      // One look per second in a storm: the .ALR of a taken second is there.
      taken = taken || (f->wanted && log.Has(f->name));
    }
    if (taken) continue;
    for (CEventFile* f : files) {
      if (!f->wanted || f->error != 0) continue;
      int result = log.LinkNew(f->temp, f->name);
      if (result == 0) {
        f->linked = true;
        continue;
      }
      if (result != platform::kNameTaken) {
        f->error = result;
        continue;
      }
      // Taken since it was looked at: the files of this event that already
      // have this name give it back (they are this call's own: a link never
      // replaces), and the next name is tried.
      taken = true;
      for (CEventFile* g : files) {
        if (!g->linked) continue;
        if (!log.Has(g->temp)) log.LinkNew(g->name, g->temp);  // it was moved, not linked
        log.Remove(g->name);
        g->linked = false;
      }
      break;
    }
    if (!taken) break;
  }
  for (CEventFile* f : files)
    if (f->temp[0] != '\0') log.Remove(f->temp);
  // An event is stored whole or not at all: its resend, stored once it can
  // be, must not find a half of it (a .ALR without its .MSG) on disk.
  bool whole = true;
  for (CEventFile* f : files) whole = whole && (!f->wanted || f->error == 0);
  if (!whole) {
    for (CEventFile* f : files) {
      if (f->linked) log.Remove(f->name);
      f->linked = false;
    }
  }
  int synced = log.Error() == 0 ? log.Sync() : 0;
  for (CEventFile* f : files)
    if (f->linked && synced != 0) f->error = synced;
}

// The process's refusals: one receive thread per module, yet the tests and
// the fuzz target call from threads of their own.
std::mutex& RefusalLock() {
  static std::mutex lock;
  return lock;
}
events::CRefusalNotice& Refusals() {
  static events::CRefusalNotice notice;
  return notice;
}

// The status line for an event whose files could not (all) be written, at
// most once a minute (CRefusalNotice): each such file, the reason, and the
// alarm key: "not acknowledged: cannot write ./LOG/6584A3F0.ALR and
// ./LOG/6584A3F0.MSG: No space left on device (key 8000); the panel will
// send it again".
void ShowNotStored(CHostService* host, const platform::CFolder& log, const CEventFile& alr,
                   const CEventFile& msg, int key) {
  int unsaid = 0;
  {
    std::lock_guard<std::mutex> guard(RefusalLock());
    if (!Refusals().Refused(platform::MonotonicNs(), &unsaid)) return;
  }
  std::vector<const CEventFile*> failed;
  for (const CEventFile* f : {&alr, &msg})
    if (f->wanted && f->error != 0) failed.push_back(f);
  if (failed.empty() || host == nullptr) return;
  auto path = [&](const CEventFile* f) {
    return std::string(log.Path()) + PLATFORM_DIR_SEP + f->name;
  };
  auto reason = [](const CEventFile* f) {
    char text[256];
    platform::ErrorText(f->error, text, sizeof text);
    return std::string(text);
  };
  std::string line = "not acknowledged: cannot write ";
  if (failed.size() == 2 && failed[0]->error == failed[1]->error) {
    line += path(failed[0]) + " and " + path(failed[1]) + ": " + reason(failed[0]);
  } else {
    for (size_t i = 0; i < failed.size(); ++i)
      line += (i > 0 ? "; " : "") + path(failed[i]) + ": " + reason(failed[i]);
  }
  line += " (key " + std::to_string(key) + "); the panel will send it again";
  if (unsaid > 0)
    line += " (" + std::to_string(unsaid) + " more not acknowledged since this was last said)";
  host->ShowStatus(line.c_str());
}

// After events that were not acknowledged, the first one stored says so.
void ShowStoredAgain(CHostService* host) {
  int refused = 0;
  {
    std::lock_guard<std::mutex> guard(RefusalLock());
    refused = Refusals().Stored();
  }
  if (refused == 0 || host == nullptr) return;
  std::string line = "events are stored and acknowledged again, after " + std::to_string(refused) +
                     " not acknowledged";
  host->ShowStatus(line.c_str());
}

// Opens ./LOG/; when it is missing (removed while the host runs), makes it
// and says so. Whatever else stands in its way stays, and the event's write
// says why.
void OpenLogFolder(std::optional<platform::CFolder>* log, CHostService* host) {
  log->emplace(kLogDir);
  if ((*log)->Error() == 0) return;
  const int made = platform::MakeFolder(kLogDir);
  if (made != 0 && made != platform::kNameTaken) return;
  if (made == 0 && host != nullptr) {
    std::string line = std::string("made the missing folder ") + kLogDir + " for the event files";
    host->ShowStatus(line.c_str());
  }
  log->emplace(kLogDir);  // made, here or by another writer meanwhile
}

}  // namespace

bool events::CRefusalNotice::Refused(int64_t nowNs, int* unsaid) {
  ++refused_;
  if (said_ && nowNs - saidAtNs_ < kQuietNs) {
    ++unsaid_;
    return false;
  }
  said_ = true;
  saidAtNs_ = nowNs;
  *unsaid = unsaid_;
  unsaid_ = 0;
  return true;
}

int64_t events::LastEventSecond() {
  std::lock_guard<std::mutex> guard(CursorLock());
  return Cursor().Last();
}

void events::ForgetRefusals() {
  std::lock_guard<std::mutex> guard(RefusalLock());
  Refusals() = CRefusalNotice();
}

int events::CRefusalNotice::Stored() {
  // The trouble is over: the next refusal is new trouble, said at once.
  const int refused = refused_;
  refused_ = 0;
  unsaid_ = 0;
  said_ = false;
  return refused;
}

void events::EventHexName(int64_t second, char* hex, size_t size) {
  // unsigned: the conversion keeps the low 32 bits, without undefined behaviour.
  std::snprintf(hex, size, "%08" PRIX32, static_cast<uint32_t>(second));
}

int HandleTelegram(const char* frame, CHostService* host) {
  CPanelEvent event{};
  if (!DecodeTelegram(reinterpret_cast<const unsigned char*>(frame), &event)) return 1;
  if (events::ConfiguredLayout() != nullptr) {
    ComputeAlarmKey(&event);
    FormatDisplayLine(&event);
  }
  return OutputEvent(event, host) ? 1 : 0;
}

bool OutputEvent(const CPanelEvent& event, CHostService* host) {
  CleanTexts t;
  CopyLine(t.combined, event.Combined);

  // 1. Status line.
  if (host != nullptr) {
    char display[sizeof event.Display];
    CopyLine(display, event.Display);
    host->ShowStatus(display);
  }

  // 2. The .ALR file, and 5. in file mode the .MSG file: one name for both
  // (WriteEventFiles). The folder's spelling is looked up once per event.
  bool iniMode = Settings.WriteMsgToIni != 0;
  CFileText alrText;
  alrText.Add("%d\n%s\n%d\n%d\n%d\n%d\n", event.Key, t.combined, 0, 0, 0, 0);
  CFileText msgText;
  if (!iniMode) BuildMsgText(&msgText, t, event);
  std::optional<platform::CFolder> folder;
  OpenLogFolder(&folder, host);
  platform::CFolder& log = *folder;
  CEventFile alr{"ALR"};
  CEventFile msg{"MSG"};
  alr.wanted = true;
  msg.wanted = !iniMode;
  char hex[9];
  WriteEventFiles(log, &alr, &msg, alrText.data(), alrText.size(), msgText.data(), msgText.size(),
                  hex, sizeof hex);
  if (alr.error != 0 || (msg.wanted && msg.error != 0)) {
    // Its batch file would be given a path that does not exist, and the
    // panel's resend is handled as a new frame: nothing is handed on.
    ShowNotStored(host, log, alr, msg, event.Key);
    return false;
  }
  ShowStoredAgain(host);
  // The path as it stands on disk ("./log/..." when the folder is spelt so),
  // so that the batch file can open it.
  char path[128];
  std::snprintf(path, sizeof path, "%s" PLATFORM_DIR_SEP "%s", log.Path(),
                iniMode ? alr.name : msg.name);

  // 3. Squeeze.
  char squeezed[256];
  Squeeze(t.combined, squeezed, sizeof squeezed);

  if (iniMode) {
    // 4. INI mode: the message files; the batch file gets the .ALR path.
    char keyName[12];
    std::snprintf(keyName, sizeof keyName, "%d", event.Key);
    WriteMessage(kMsgFile, keyName, squeezed);
    if (Settings.Write2ndMsgToIni != 0) {
      char first[kFirstPartLen + 1];
      std::snprintf(first, sizeof first, "%s", squeezed);
      size_t len = std::strlen(squeezed);
      const char* second = len > kSecondPartStart ? squeezed + kSecondPartStart : "";
      WriteMessage(kMsgFile1, keyName, first);
      WriteMessage(kMsgFile2, keyName, second);
    }
  }
  // The event's name in the status lines, in either mode.
  char eventName[sizeof hex];
  std::snprintf(eventName, sizeof eventName, "%s", hex);
  if (iniMode) hex[0] = '\0';

  // 6. Batch hand-off. The command line holds only the module's name, the key,
  // the path and the hex name that this function built, never a panel text,
  // so the platform's word splitting cannot be steered by the panel.
  char commandLine[256];
  std::snprintf(commandLine, sizeof commandLine, "%s %d %s %s", BatchFileName, event.Key, path,
                hex);
  char shown[256];
  std::snprintf(shown, sizeof shown, "%s %d %s", BatchFileName, event.Key, path);
  char what[64];
  std::snprintf(what, sizeof what, "key %d, event %s", event.Key, eventName);
  handoff::Start(commandLine, shown, what, host);
  return true;
}

void SayHandOffProblems(CHostService* host) {
  handoff::SayProblem(BatchFileName, "events are written but not handed on", host);
}
