// SPDX-License-Identifier: Apache-2.0
#include "events/event_store.h"

#include <cstdio>
#include <string>

#include "events/event_names.h"
#include "frame/host/zodivev.h"

namespace {

using events::CEventFile;

constexpr char kLogDir[] = "." PLATFORM_DIR_SEP "LOG";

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

// Writes the event's files (`alr`, and `msg` when wanted) under ONE hex
// name: the process's next (CNameCursor), or when any wanted name of it is
// taken on disk (another module or host writes to LOG too), the next after
// it. The cursor moves past every name tried, so the steps over names
// taken by others are made once in the process's life, not once per event.
//
// Each text goes into a new file of its own first (one without a name where
// the file system can make one, else a temporary name), its data settled
// (synced, or on a journaled ext4 written out for the folder's sync to
// commit with the names), and only then gets its name as a hard link. A full disk or a process
// killed halfway so never leaves an empty or cut event file for a batch file to find; a link never
// replaces a file, so another module or host writing to the same folder that found the same free
// second cannot overwrite this event's files (whoever comes second takes the next second); and
// nothing planted at a name (a FIFO, a link, a folder) is opened. The folder is synced once after
// both links (a sync shared with the other modules that linked meanwhile):
// once this returns (and the panel gets its ACK) the files are on disk.
// `hex` gets the name, also when nothing could be written.
}  // namespace

void events::WriteEventFiles(platform::CFolder& log, CEventFile* alr, CEventFile* msg,
                             const char* alrText, size_t alrSize, const char* msgText,
                             size_t msgSize, char* hex, size_t hexSize) {
  CEventFile* const files[2] = {alr, msg};
  WriteTemps(log, files, {alrText, msgText}, {alrSize, msgSize});
  for (;;) {
    events::EventHexName(events::NextEventSecond(), hex, hexSize);
    if (!NameTaken(log, files, hex) && LinkNames(log, files)) break;
  }
  for (CEventFile* f : files) log.Close(&f->file);
  KeepWholeOrNothing(log, files);
  int synced = log.Error() == 0 ? log.Sync() : 0;
  for (CEventFile* f : files)
    if (f->linked && synced != 0) f->error = synced;
}

void events::OpenLogFolder(std::optional<platform::CFolder>* log, CHostService* host) {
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
