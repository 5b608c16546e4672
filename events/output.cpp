// SPDX-License-Identifier: Apache-2.0
// The outputs of one event: the status line, the event files below ./LOG/,
// the message files or the .MSG file, and the hand-off to the module's
// batch file. Runs on ReceiveThread, one event at a time. An event whose
// files cannot be written whole and durably is not stored: nothing is handed
// on, and its frame gets no ACK (the panel sends it again); a step after the
// files never stops a later one.
#include "events/output.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "events/event_texts.h"
#include "events/event_types.h"
#include "events/layouts.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "process/handoff.h"

namespace {

constexpr char kLogDir[] = "." PLATFORM_DIR_SEP "LOG";

// One event file on its way: its text in a new file of its own, then the
// name of the event.
struct CEventFile {
  const char* extension;
  bool wanted = false;
  int error = 0;  // why it could not be written; 0 while all is well
  bool linked = false;
  platform::CNewFile file{};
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
// Each text goes into a new file of its own first (one without a name where
// the file system can make one, else a temporary name), synced, and only
// then gets its name as a hard link. A full disk or a process killed halfway
// so never leaves an empty or cut event file for a batch file to find; a
// link never replaces a file, so another module or host writing to the same
// folder that found the same free second cannot overwrite this event's files
// (whoever comes second takes the next second); and nothing planted at a
// name (a FIFO, a link, a folder) is opened. The folder is synced once after
// both links (a sync shared with the other modules that linked meanwhile):
// once this returns (and the panel gets its ACK) the files are on disk.
// `hex` gets the name, also when nothing could be written.
// Each wanted text into a new file of its own: both written and on their
// way to the disk before either is waited for, so the waits overlap.
void WriteTemps(platform::CFolder& log, CEventFile* const (&files)[2],
                const char* const (&texts)[2], const size_t (&sizes)[2]) {
  for (int i = 0; i < 2; ++i) {
    if (!files[i]->wanted) continue;
    files[i]->error =
        log.Error() != 0 ? log.Error() : log.WriteNew(texts[i], sizes[i], &files[i]->file);
  }
  for (CEventFile* f : files)
    if (f->wanted && f->error == 0) f->error = log.Settle(&f->file);
}

// Names the files `hex`.ext; true when one of the names is taken already.
bool NameTaken(platform::CFolder& log, CEventFile* const (&files)[2], const char* hex) {
  bool taken = false;
  for (CEventFile* f : files) {
    std::snprintf(f->name, sizeof f->name, "%s.%s", hex, f->extension);
    // One look per second in a storm: the .ALR of a taken second is there.
    taken = taken || (f->wanted && log.Has(f->name));
  }
  return taken;
}

// The files of this event that already have their name give it back (they
// are this call's own: a link never replaces).
void GiveBackNames(platform::CFolder& log, CEventFile* const (&files)[2]) {
  for (CEventFile* g : files) {
    if (!g->linked) continue;
    log.Unname(&g->file, g->name);
    g->linked = false;
  }
}

// Links each written file to its name. false when a name was taken since it
// was looked at: the names given are given back, and the next is tried.
bool LinkNames(platform::CFolder& log, CEventFile* const (&files)[2]) {
  for (CEventFile* f : files) {
    if (!f->wanted || f->error != 0) continue;
    int result = log.LinkNew(&f->file, f->name);
    if (result == 0) {
      f->linked = true;
      continue;
    }
    if (result != platform::kNameTaken) {
      f->error = result;
      continue;
    }
    GiveBackNames(log, files);
    return false;
  }
  return true;
}

// An event is stored whole or not at all: its resend, stored once it can be,
// must not find a half of it (a .ALR without its .MSG) on disk.
void KeepWholeOrNothing(platform::CFolder& log, CEventFile* const (&files)[2]) {
  bool whole = true;
  for (CEventFile* f : files) whole = whole && (!f->wanted || f->error == 0);
  if (whole) return;
  for (CEventFile* f : files) {
    if (f->linked) log.Remove(f->name);
    f->linked = false;
  }
}

void WriteEventFiles(platform::CFolder& log, CEventFile* alr, CEventFile* msg, const char* alrText,
                     size_t alrSize, const char* msgText, size_t msgSize, char* hex,
                     size_t hexSize) {
  CEventFile* const files[2] = {alr, msg};
  WriteTemps(log, files, {alrText, msgText}, {alrSize, msgSize});
  for (;;) {
    events::EventHexName(NextEventSecond(), hex, hexSize);
    if (!NameTaken(log, files, hex) && LinkNames(log, files)) break;
  }
  for (CEventFile* f : files) log.Close(&f->file);
  KeepWholeOrNothing(log, files);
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

// A stored event handed on: the message files (INI mode), and the batch
// file with the event file's path. Only once the event is stored: a refused
// event's resend must not find its text in the message files already.
void HandOn(const CPanelEvent& event, const char* path, const char* hex, bool iniMode,
            CHostService* host) {
  if (iniMode) {
    const std::string keyName = events::MessageKeyName(event.Key);
    for (const events::CMessageEntry& entry : events::MessageEntries(event, Settings))
      platform::WriteProfileEntry(events::kMessagesSection, keyName.c_str(), entry.value.c_str(),
                                  entry.file);
  }
  // The command line holds only the module's name, the key, the path and
  // the hex name that this file built, never a panel text, so the
  // platform's word splitting cannot be steered by the panel. In INI mode
  // its last word is empty; the status lines name the event in either mode.
  char commandLine[256];
  std::snprintf(commandLine, sizeof commandLine, "%s %d %s %s", BatchFileName, event.Key, path,
                iniMode ? "" : hex);
  char shown[256];
  std::snprintf(shown, sizeof shown, "%s %d %s", BatchFileName, event.Key, path);
  char what[64];
  std::snprintf(what, sizeof what, "key %d, event %s", event.Key, hex);
  // The batch file of a site with several modules, or one that publishes
  // the event's type, learns both without parsing a file.
  handoff::Start(
      commandLine, shown, what, host,
      {ModuleBaseName, events::EventTypeWord(event.TypeByte), std::to_string(event.Key)});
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
  if (host != nullptr) host->ShowStatus(events::StatusLine(event).c_str());

  // The .ALR file, and in file mode the .MSG file, under one name
  // (WriteEventFiles); the folder's spelling is looked up once per event.
  const bool iniMode = Settings.WriteMsgToIni != 0;
  const std::string alrText = events::AlrText(event);
  const std::string msgText = iniMode ? std::string() : events::MsgText(event, Settings);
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
  // so that the batch file can open it; in INI mode the .ALR's, as there is
  // no .MSG.
  char path[128];
  std::snprintf(path, sizeof path, "%s" PLATFORM_DIR_SEP "%s", log.Path(),
                iniMode ? alr.name : msg.name);

  HandOn(event, path, hex, iniMode, host);
  return true;
}

void SayHandOffProblems(CHostService* host) {
  handoff::SayProblem(BatchFileName, "events are written but not handed on", host);
}
