// SPDX-License-Identifier: Apache-2.0
// orvaldix check: commissioning of one ORVALDIX module in its working
// directory. It reads the settings exactly as a start does (but writes
// nothing), tries the port, the folders and the command files, and says what
// a start would do and what stands in its way, one finding a line: "ok: ",
// "note: " or "problem: ". The host's own findings (the module file, the
// port, the pipe) and the platform's parts come from the host's checks
// (host/zodivev/check.h); the findings here need the plug-in's code. The
// words are the same on every platform.
#include "host/zodivev/check.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_types.h"
#include "events/layouts.h"
#include "events/settings_findings.h"
#include "frame/host/zodivev.h"
#include "frame/log.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "host/lib/checking.h"
#include "host/lib/folder_probe.h"
#include "host/lib/panel_text.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/module_loader.h"
#include "link/link.h"
#include "platform/ini_file.h"
#include "platform/platform.h"
#include "process/handoff.h"
#include "tools/orvaldix/orvaldix.h"

namespace orvaldix {
using namespace zodivev;
using namespace zodivev::check;

namespace {

// Name of the command file the watchdog alarm runs.
constexpr char kAlarmCommand[] = "kjarun.cmd";
// An array from a string literal rather than a single char, so that + joins it to a std::string.
// Two such arrays cannot be added to each other, so one side of each + has to be a std::string
// already.
constexpr char kSep[] = PLATFORM_DIR_SEP;

// The plug-in's own status lines during the settings read (clamped keys).
class CCollectingService : public CHostService {
 public:
  using CHostService::CHostService;
  // LoadSettings is given this object as its host, so its lines end up here instead of on the
  // screen. CheckSettingsFile reports each one as a problem. A null text is kept as an empty line.
  int ShowStatus(const char* text) override {
    lines.push_back(EscapeControlBytes(text != nullptr ? text : ""));
    return 1;
  }
  std::vector<std::string> lines;
};

// ---- Command files -----------------------------------------------------------

// Looks at a command file that the plug-in runs through the platform's
// command interpreter. `use` tells what it is run for, `missing` what is lost
// without it, `sample` the file to start from.
void CheckCommandFile(CReport* r, const std::string& name, const std::string& use,
                      const std::string& missing, const std::string& sample) {
  if (std::string named = handoff::NameProblem(name.c_str()); !named.empty()) {
    r->Problem(named + ": " + missing);
    return;
  }
  std::string file;
  bool regular = false;
  if (!FindCommandFile(r, name, &file, &regular)) {
    r->Problem(MissingCommandFile(name, missing, sample));
    return;
  }
  if (!regular) {
    r->Problem(file + " is not a regular file (a directory?): " + missing);
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    r->Problem("cannot read " + file + ": " + std::strerror(errno) + "; " + kInterpreter +
               " must read it, so " + missing);
    return;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.rfind("\x7F"
                    "ELF",
                    0) == 0 ||
      content.find('\0') != std::string::npos) {
    r->Problem(file + " is a binary, but " + name + " is run by " + kInterpreter + "; make it a " +
               kScriptKind + " that runs the program: " + kWrapperExample);
    return;
  }
  if (!JudgeScript(r, file, missing, content)) r->Ok(file + ": run by " + kInterpreter + " " + use);
}

// ---- The findings ----------------------------------------------------------------

// A note when the settings file (`file`, as the report names it) starts with
// a UTF-8 byte-order mark.
void NoteByteOrderMark(CReport* r, const std::string& file) {
  char head[3] = {};
  size_t got = 0;
  char mapped[1024];
  platform::MapPath(SettingsFileName, mapped, sizeof mapped);
  if (std::FILE* f = std::fopen(mapped, "rb")) {
    got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  if (platform::HasByteOrderMark(std::string_view(head, got)))
    r->Note("settings file " + file +
            " starts with a UTF-8 byte-order mark (as Notepad saves it): it is read past and "
            "kept");
}

void CheckSettingsFile(CReport* r, const std::string& workdir) {
  const std::string file = workdir + kSep + SettingsFileName;
  bool existed = PathExists(SettingsFileName);
  bool opened = false;
  std::string rawPort;
  CCollectingService host(ModuleBaseName);
  {
    CUserProfile probe(SettingsFileName, 0);
    opened = probe.OpenProfile() != 0;
    if (opened) {
      char port[256];
      probe.ReadProfileString("Config", "Port", frame::kDefaultPort, sizeof port, port);
      rawPort = port;
      probe.CloseProfile();
    }
    // Exactly the start-up read; the write-back goes nowhere.
    CUserProfile profile(SettingsFileName, 0);
    LoadSettings(&profile, &host);
  }
  std::vector<CStatusLine> printed = TakeStatusLines();
  if (opened) {
    r->Ok("settings file " + file +
          (existed ? " read (a start writes each missing key back with its default)"
                   : " does not exist: a start creates it with every default"));
  }
  if (opened && existed) NoteByteOrderMark(r, file);
  for (const CStatusLine& line : printed) {
    if (line.text.find("cannot use settings file") != std::string::npos)
      r->Problem(line.text);
    else
      r->Note(line.text);
  }
  if (!opened && printed.empty())
    r->Problem("cannot use settings file " + file + ": a start runs with " + frame::kDefaultPort +
               ", " + frame::kDefaultMode + " and every number 0");
  for (const std::string& line : host.lines) r->Problem(line);

  // The same words a start says (events/settings_findings.h).
  if (std::string port = events::PortProblem(Shown(rawPort.c_str()), Shown(Settings.Port));
      !port.empty())
    r->Problem(port);
  if (std::string layout = events::ProtocolProblem(); !layout.empty())
    r->Problem(layout);
  else
    r->Ok("telegram layout ProtocolTyp=" + std::to_string(Settings.ProtocolTyp));
  for (const std::string& unknown : events::UnknownKeyProblems())
    r->Problem(Shown(unknown.c_str()));
}

// The LOG folder in any case: the plug-in writes LOG/..., its log
// log/..., and one folder serves both.
void CheckLogFolder(CReport* r, const std::string& workdir) {
  std::vector<std::string> found;
  std::string used;
  FindLogFolders(&found, &used);
  std::string why;
  if (found.empty()) {
    // A start makes the folder; only what stops that is a problem.
    if (PathExists("LOG"))
      r->Problem("no LOG folder in " + workdir +
                 ": a file named LOG stands in its place, so a "
                 "start cannot make it and no event file (.ALR, .MSG) and no daily log is "
                 "written; move the file away");
    else if (!CanCreateIn(".", &why))
      r->Problem("no LOG folder in " + workdir + ", and a start cannot make it: " + why +
                 "; no event file (.ALR, .MSG) and no daily log is written; create it: " +
                 MakeLogFolderHint(workdir));
    else
      r->Note("no LOG folder in " + workdir + ": a start makes it");
    return;
  }
  if (found.size() > 1)
    r->Note("both " + found[0] + " and " + found[1] + " exist in " + workdir + "; " + used +
            " is used");
  if (!CanCreateIn(used, &why))
    r->Problem("cannot create files in " + workdir + kSep + used + ": " + why +
               ": no event file and no daily log is written");
  else
    r->Ok("event files go to " + workdir + kSep + used + kSep + "<hex>.ALR" +
          (Settings.WriteMsgToIni == 0 ? " and .MSG" : ""));
}

void CheckDailyLog(CReport* r, const std::string& workdir) {
  if (Settings.WriteToLog != 0) {
    char log[256], mapped[4096];
    frame::CurrentLogPath(log, sizeof log);
    platform::MapPath(log, mapped, sizeof mapped);
    r->Ok("line traffic is logged to " + workdir + kSep + mapped + " (a new file each day)" +
          (Settings.WriteDebugToLog != 0 ? ", with trace lines" : ""));
  } else {
    r->Note("WriteToLog=0: no daily log of the line traffic");
  }
}

// Where the event texts go: the Windows directory's kjamsg.ini, or the .MSG
// files.
void CheckEventTexts(CReport* r, const CCheckOptions& o, const std::string& workdir) {
  if (Settings.WriteMsgToIni == 0) {
    r->Ok(
        "event texts go to the .MSG files (WriteMsgToIni=0; the Windows directory is not "
        "used)");
    return;
  }
  const std::string windows = o.windowsDir.empty() ? DefaultWindowsDir(workdir) : o.windowsDir;
  std::string why;
  if (!IsDirectory(windows)) {
    r->Problem("Windows directory " + windows +
               " is not a directory: the event texts (kjamsg.ini) are lost");
  } else if (!CanCreateIn(windows, &why)) {
    r->Problem("cannot create files in the Windows directory " + windows + ": " + why +
               ": the event texts (kjamsg.ini) are lost");
  } else {
    r->Ok("event texts go to " + windows + kSep + "kjamsg.ini" +
          (Settings.Write2ndMsgToIni != 0 ? ", kjamsg1.ini and kjamsg2.ini" : ""));
  }
}

void CheckFolders(CReport* r, const CCheckOptions& o, const std::string& workdir) {
  CheckLogFolder(r, workdir);
  CheckDailyLog(r, workdir);
  CheckEventTexts(r, o, workdir);
  CheckPipe(r, o, workdir, ModuleBaseName);
}

void CheckEvents(CReport* r) {
  std::string processed, suppressed;
  for (const events::CEventType& t : events::EventTypes()) {
    std::string& list = Settings.*t.ignore != 0 ? suppressed : processed;
    list += (list.empty() ? "" : ", ") + std::string(t.type);
  }
  if (std::string none = events::EventTypesProblem(); !none.empty())
    r->Problem(none);
  else
    r->Ok("event types processed: " + processed);
  if (!suppressed.empty()) r->Note("event types suppressed: " + suppressed);

  std::string key =
      Settings.UseMGrpAsAlarmKey == 1
          ? "the group number + AddOffset (" + std::to_string(Settings.AddOffset) + ")"
          : "DefaultAlarmKey (" + std::to_string(Settings.DefaultAlarmKey) + ")";
  if (Settings.AddOffsetForEventType != 0) key += " + the offset of the event type (AddFor...)";
  if (const events::CTelegramLayout* layout = events::ConfiguredLayout();
      Settings.UseMelderLineFilter != 0 && layout != nullptr && layout->detectorNumber != nullptr)
    key += " + the detector-line offset of [MelderFilter]";
  r->Ok("alarm key: " + key);
  const std::string log = std::string(".") + kSep + "LOG" + kSep;
  std::string path = Settings.WriteMsgToIni != 0 ? log + "<hex>.ALR" : log + "<hex>.MSG <hex>";
  r->Ok(std::string("each event: a status line, the event files, then ") + BatchFileName +
        " <key> " + path);
}

void CheckLink(CReport* r) {
  if (Settings.SendInit == 1)
    r->Ok("the panel is greeted with the two initialisation telegrams (SendInit=1)");
  else
    r->Ok("the panel is greeted with one ENQ (SendInit=" + std::to_string(Settings.SendInit) + ")");

  if (Settings.WatchDogActive == 0) {
    r->Note("WatchDogActive=0: a silent panel raises no alarm");
    if (Settings.EnqIntervalSec >= 1)
      r->Note(
          "without the watchdog no poll ENQ is ever sent (its ticks drive the poll; "
          "EnqIntervalSec=" +
          std::to_string(Settings.EnqIntervalSec) + ")");
  }
  if (Settings.EnqIntervalSec <= 0)
    r->Note("EnqIntervalSec=" + std::to_string(Settings.EnqIntervalSec) +
            ": a poll ENQ on every pass of the receive loop (about 100 a second on a quiet "
            "line)");
  else if (Settings.WatchDogActive != 0)
    r->Ok("a poll ENQ every " + std::to_string(Settings.EnqIntervalSec) + " s");
  if (Settings.WatchDogActive == 0) return;

  int32_t countdown = panellink::WatchdogTicks(Settings.Timeout);
  int32_t holdOff = frame::SaturatedProduct(Settings.SleepAfterAlarm, 60);
  std::string alarm =
      std::string("'") + kAlarmCommand + " " + std::to_string(Settings.StartAlarm) + "'";
  if (std::string problem = events::TimeoutProblem(); !problem.empty()) {
    r->Problem(problem);
  } else {
    r->Ok("watchdog: wake-up telegrams 10 s and 5 s before, then the alarm " + alarm + " after " +
          std::to_string(countdown) + " s (Timeout=" + std::to_string(Settings.Timeout) +
          " x 120 s) without ENQ or DLE '?' from the panel");
  }
  if (std::string problem = events::HoldOffProblem(); !problem.empty()) {
    r->Problem(problem);
  } else {
    int64_t repeat = static_cast<int64_t>(holdOff) + 1;
    r->Ok("the alarm repeats every " + std::to_string(repeat) + " s (SleepAfterAlarm=" +
          std::to_string(Settings.SleepAfterAlarm) + " x 60 + 1) while the panel stays silent");
  }
  CheckCommandFile(r, kAlarmCommand,
                   "as '" + std::string(kAlarmCommand) + " " + std::to_string(Settings.StartAlarm) +
                       "' for a watchdog alarm",
                   "a silent panel is shown but raises no alarm", "kjarun.cmd.sample");
}

}  // namespace

int CheckCommand(const std::vector<std::string>& args) {
  CCheckOptions o;
  if (int rc = ParseCheckOptions(args, &o); rc != 0) return rc == 1 ? 0 : rc;
  CReport r;

  // Only a build of this plug-in's interface is judged by its code.
  CLoadedModule module;
  if (!CheckModule(&r, o, &module)) return Conclude(r, "", "");
  std::string workdir;
  if (!CheckWorkdir(&r, o, &workdir)) return 1;

  // The settings are read as a start reads them, and nothing is written;
  // the host's lines become findings.
  SetCheckingMode({.readOnlyProfiles = true, .collectStatus = true});
  std::tm local{};
  platform::LocalTime(std::time(nullptr), &local);
  frame::BuildModuleNames(o.module.c_str(), local);

  CheckSettingsFile(&r, workdir);
  CheckPort(&r, o, Settings.Port, Settings.Mode);
  CheckFolders(&r, o, workdir);
  CheckCommandFile(&r, BatchFileName, "for each event", "events are written but not handed on",
                   "ORVALDIX.BAT.sample");
  CheckEvents(&r);
  CheckLink(&r);
  return Conclude(r, ModuleBaseName, workdir);
}

}  // namespace orvaldix
