// SPDX-License-Identifier: Apache-2.0
// From a frame to a handled event: decoding, key and display, then the
// event's outputs in their order (the status line, its files stored whole
// and durably, the message files or the .MSG file, the hand-off to the
// module's batch file). Runs on ReceiveThread, one event at a time. An event
// whose files cannot be written whole and durably is not stored: nothing is
// handed on, and its frame gets no ACK (the panel sends it again); a step
// after the files never stops a later one.
#include "events/output.h"

#include <cstdio>
#include <optional>
#include <string>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "events/event_store.h"
#include "events/event_texts.h"
#include "events/event_types.h"
#include "events/layouts.h"
#include "events/refusals.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "process/handoff.h"

namespace {

using events::CEventFile;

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
  events::OpenLogFolder(&folder, host);
  platform::CFolder& log = *folder;
  CEventFile alr{"ALR"};
  CEventFile msg{"MSG"};
  alr.wanted = true;
  msg.wanted = !iniMode;
  char hex[9];
  events::WriteEventFiles(log, &alr, &msg, alrText.data(), alrText.size(), msgText.data(),
                          msgText.size(), hex, sizeof hex);
  if (alr.error != 0 || (msg.wanted && msg.error != 0)) {
    // Its batch file would be given a path that does not exist, and the
    // panel's resend is handled as a new frame: nothing is handed on.
    events::ShowNotStored(host, log, alr, msg, event.Key);
    return false;
  }
  events::ShowStoredAgain(host);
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
