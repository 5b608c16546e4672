// SPDX-License-Identifier: Apache-2.0
// orvaldix-relay: the site's outbox between the host's batch file and the
// bus. `add` stores an event (run by relay.BAT for each event the plug-in
// acknowledged), `run` delivers, `status` tells what waits.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "orvaldix_version.h"
#include "tools/relay/cli.h"
#include "tools/relay/event_files.h"
#include "tools/relay/import.h"
#include "tools/relay/outbox.h"
#include "tools/relay/prune.h"
#include "tools/relay/settings.h"
#include "tools/relay/status.h"

namespace {

using relay::kProgram;

// The handlers keep one order: parse the options into a CCommon, check the operands, load the
// settings, then touch the outbox or LOG. A wrong operand is thus told even where the settings
// cannot be loaded. Parse and Load answer with a number: 0 or more ends the command with that exit
// status, a negative one means go on. run stops after the operands and hands over to another
// program. They are declared ahead because kRelay takes their addresses before they are defined.
int AddCommand(const std::vector<std::string>& args);
int WatchdogCommand(const std::vector<std::string>& args);
int RunCommand(const std::vector<std::string>& args);
int StatusCommand(const std::vector<std::string>& args);
int ResendCommand(const std::vector<std::string>& args);
int ImportCommand(const std::vector<std::string>& args);
int PruneLogCommand(const std::vector<std::string>& args);
int BackupCommand(const std::vector<std::string>& args);

// Ties each command word to its handler and its usage text. The exit codes promised in these texts
// are the handlers' return values, so a changed return needs its text changed too.
const cmdline::CProgram kRelay = {
    kProgram,
    ORVALDIX_VERSION,
    {
        {"add", &AddCommand,
         "  orvaldix-relay add [--site DIR] [--conf FILE] MODULE KEY PATH [NAME]\n"
         "      Store one event in the site's outbox: the files at PATH (LOG/<hex>.MSG or\n"
         "      .ALR, as the host hands them to the batch file), its key and name; its\n"
         "      event_type is $ORVALDIX_EVENT_TYPE when the plug-in gives one. The\n"
         "      same event stored already changes nothing; another event of a stored\n"
         "      name is stored too. Exit 0 stored, 2 arguments that are not the host's\n"
         "      (PATH not a regular file among them), 3 a local problem (a setting, the\n"
         "      outbox, a full disk).\n"},
        {"watchdog", &WatchdogCommand,
         "  orvaldix-relay watchdog [--site DIR] [--conf FILE] [--module NAME] ALARM\n"
         "      Store the watchdog's alarm (kjarun.cmd ALARM), published on\n"
         "      <prefix>/<site>/<module>/watchdog.\n"},
        {"run", &RunCommand,
         "  orvaldix-relay run [--site DIR] [--conf FILE] [--status-socket PATH]\n"
         "      Deliver the outbox to the sinks (MQTT, webhook), add what LOG holds\n"
         "      without a row, and publish the panel's health, until SIGTERM.\n"},
        {"status", &StatusCommand,
         "  orvaldix-relay status [--site DIR] [--conf FILE] [--metrics]\n"
         "      Whether a relay runs on the outbox; per sink whether it is connected,\n"
         "      the rows waiting, the oldest one's age, rows parked, rows delivered,\n"
         "      the last error; --metrics in Prometheus's text format. Exit 0 all\n"
         "      well, 1 a row waits longer than 30 s or a sink is not connected, 2 no\n"
         "      relay runs on the outbox (or there is no outbox), 3 a local problem (a\n"
         "      setting, the outbox).\n"},
        {"resend", &ResendCommand,
         "  orvaldix-relay resend --parked [--site DIR] [--conf FILE] [--sink NAME] [--id ID]\n"
         "      Send the parked rows again (every sink's, or the sink NAME's, or those of\n"
         "      the event ID), each to the sink that parked it, after what waits.\n"},
        {"import", &ImportCommand,
         "  orvaldix-relay import --since TIME [--site DIR] [--conf FILE] [--module NAME]\n"
         "      Add the events of LOG from before the outbox (a site that used another\n"
         "      batch file, an outbox lost) whose files are from TIME on, late, in their\n"
         "      order. TIME: ISO 8601 (2027-01-05, 2027-01-05T08:00:00+01:00; local time\n"
         "      without an offset) or back from now (-30d, -12h, -90m, -3600s).\n"},
        {"prune-log", &PruneLogCommand,
         "  orvaldix-relay prune-log [--site DIR] [--conf FILE] [--dry-run]\n"
         "      Remove from LOG the .ALR and .MSG of events older than LOG_RETENTION_DAYS\n"
         "      (90) that every sink has delivered and the outbox has seen (a site without\n"
         "      an outbox: by age alone), and the day logs (<module>_DDMM.LOG) older than\n"
         "      that; --dry-run lists what would go and removes nothing.\n"},
        {"backup", &BackupCommand,
         "  orvaldix-relay backup [--site DIR] [--conf FILE] [--force] FILE\n"
         "      Copy the outbox, consistent while the relay runs, into FILE (one\n"
         "      SQLite file); an existing FILE is replaced only with --force.\n"},
    },
};

}  // namespace

namespace relay {
// kRelay has internal linkage, so code elsewhere reaches a command's usage text through this
// function.
void CommandUsage(const char* command) { cmdline::PrintCommandUsage(kRelay, command, stdout); }
}  // namespace relay

namespace {

using relay::CCommon;
using relay::Load;
using relay::Parse;

// The common end of add and watchdog: one event into the outbox, 0 or 3 as the exit status. The
// steps hang on err, so the first failure skips the later ones and its words reach the message.
int Store(const relay::CSettings& s, const relay::CEvent& ev, const char* kind) {
  relay::COutbox box;
  std::string err = box.Open(s.database);
  bool added = false;
  // added stays false when the event was stored before; that is still a success and ends with 0.
  if (err.empty()) err = box.Add(ev, kind, &added);
  if (err.empty()) box.KeepLogShort();
  if (!err.empty()) {
    // The words about LOG go with the kind "event" alone: a watchdog alarm is built from the
    // command line, not from files in LOG.
    std::fprintf(stderr, "%s: %s; the event %s is not in the outbox%s\n", kProgram, err.c_str(),
                 (ev.site + "/" + ev.module + "-" + ev.name).c_str(),
                 std::string(kind) == "event" ? " (the relay adds it from LOG once it can)" : "");
    return 3;
  }
  // The wake follows the commit, so a relay that looks at once finds the row. A duplicate wrote
  // nothing and wakes nobody. SendWake reports no failure, and none is needed: the row is stored
  // either way.
  if (added) relay::SendWake(s);
  return 0;
}

// The event's type as the plug-in names it (ORVALDIX_EVENT_TYPE), when it
// is one word; "" lets the settings' key ranges decide.
std::string PluginEventType() {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* v = std::getenv("ORVALDIX_EVENT_TYPE");
  std::string t = v ? v : "";
  if (t.empty()) return "";
  // isalnum is undefined for negative values other than EOF, hence unsigned char. "door-open_2"
  // passes; "door open" fails at the space, and the whole value is dropped, not cut.
  for (unsigned char ch : t) {
    if (!std::isalnum(ch) && ch != '_' && ch != '-') {
      std::fprintf(stderr,
                   "%s: add: ORVALDIX_EVENT_TYPE='%s' is not one word; the event_type of "
                   "RELAY_EVENT_TYPES or RELAY_EVENT_TYPE is taken\n",
                   kProgram, t.c_str());
      // An unfit type does not fail the add: the event is still stored, with a type from the
      // settings.
      return "";
    }
  }
  return t;
}

// Checks the operands one by one, lets ReadEvent build the event from its files and leaves the
// writing to Store. What is wrong with the arguments or refused by ReadEvent ends with 2, a
// failure of the outbox with 3.
int AddCommand(const std::vector<std::string>& args) {
  CCommon c;
  if (int rc = Parse("add", args, relay::kAddOptions, &c); rc >= 0) return rc;
  if (c.operands.size() < 3 || c.operands.size() > 4) {
    return cmdline::BadUsage(kProgram, "add", "takes MODULE KEY PATH [NAME]");
  }
  const std::string& module = c.operands[0];
  int64_t key = 0;
  std::string path = c.operands[2];
  // An empty fourth operand counts as none: both leave the name to be taken from the path.
  std::string name = c.operands.size() == 4 ? c.operands[3] : "";
  if (!relay::IsModuleName(module)) {
    std::fprintf(stderr, "%s: add: not a module name for a topic: '%s'\n", kProgram,
                 module.c_str());
    return 2;
  }
  if (!relay::IsAlarmKey(c.operands[1], &key)) {
    std::fprintf(stderr, "%s: add: not an alarm key: '%s'\n", kProgram, c.operands[1].c_str());
    return 2;
  }
  if (path.empty()) {
    std::fprintf(stderr, "%s: add: no event file path given\n", kProgram);
    return 2;
  }
  if (name.empty()) {
    // INI mode: the .ALR file's name holds it.
    name = path.substr(path.find_last_of('/') + 1);
    // Cut at the first dot: LOG/0012ABCD.ALR became 0012ABCD.ALR above and is 0012ABCD here. In a
    // path without a slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole path is
    // used.
    name = name.substr(0, name.find('.'));
  }
  // Holds for a name given as an operand and for one taken from the path alike, because the name
  // becomes part of the event's id, <module>-<name>.
  if (!relay::IsEventName(name)) {
    std::fprintf(stderr, "%s: add: not an event name (eight hexadecimal digits): '%s'\n", kProgram,
                 name.c_str());
    return 2;
  }
  relay::CSettings s;
  if (int rc = Load(c, &s); rc >= 0) return rc;
  std::vector<std::string> warnings;
  std::string refusal;
  relay::CEvent ev =
      relay::ReadEvent(s, module, key, path, name, &warnings, &refusal, PluginEventType());
  // Printed before the refusal is looked at, so the warnings show in both outcomes; on their own
  // they do not stop the storing.
  for (auto& w : warnings) std::fprintf(stderr, "%s: %s\n", kProgram, w.c_str());
  if (!refusal.empty()) {
    std::fprintf(stderr, "%s: add: %s\n", kProgram, refusal.c_str());
    return 2;
  }
  return Store(s, ev, "event");
}

int WatchdogCommand(const std::vector<std::string>& args) {
  CCommon c;
  if (int rc = Parse("watchdog", args, relay::kWatchdogOptions, &c); rc >= 0) {
    return rc;
  }
  int64_t alarm = 0;
  // The count is tested first, so operands[0] is read only when it exists.
  if (c.operands.size() != 1 || !relay::IsAlarmKey(c.operands[0], &alarm)) {
    return cmdline::BadUsage(kProgram, "watchdog", "takes one ALARM number");
  }
  relay::CSettings s;
  if (int rc = Load(c, &s); rc >= 0) return rc;
  // As the recipes: one kjarun.cmd for the folder, the module from the
  // settings, else ORVALDIX.
  std::string module = !c.module.empty() ? c.module : !s.module.empty() ? s.module : "ORVALDIX";
  // Checked after the choice, so a name from the settings meets the same rule as one from
  // --module.
  if (!relay::IsModuleName(module)) {
    std::fprintf(stderr, "%s: watchdog: not a module name for a topic: '%s'\n", kProgram,
                 module.c_str());
    return 2;
  }
  // The wall clock in nanoseconds since the epoch. The cast is needed because the tick of
  // system_clock differs between standard libraries.
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return Store(s, relay::WatchdogEvent(s.siteId, module, alarm, now), "watchdog");
}

// Returns only when something failed or the arguments were settled by Parse: a successful execv
// replaces this process and does not come back.
int RunCommand(const std::vector<std::string>& args) {
  CCommon c;
  if (int rc = Parse("run", args, relay::kRunOptions, &c); rc >= 0) {
    return rc;
  }
  if (!c.operands.empty()) return cmdline::BadUsage(kProgram, "run", "takes no operands");
  // The sinks live in a program of their own, with the network libraries:
  // add, which the host waits for at every event, starts without loading
  // them. The same process goes on (exec), so its id stays the service's.
  // That program reads the settings and says what is wrong with them; read
  // here too, each warning would stand twice in the service's journal.
  char self[4096];
  // readlink writes no terminating NUL, so the string is built from the length n. When it fails,
  // the current folder is searched instead.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, n) : std::string(".");
  // /opt/relay/bin/orvaldix-relay becomes /opt/relay/bin; "." has no slash, and substr then keeps
  // it whole.
  dir = dir.substr(0, dir.find_last_of('/'));
  // The order matters: the program beside this one comes first, then the path in
  // ORVALDIX_RELAY_RUN, taken relative to the same folder.
  std::vector<std::string> tries = {dir + "/orvaldix-relay-run", dir + "/" ORVALDIX_RELAY_RUN};
  std::vector<char*> argv;
  std::string name = "orvaldix-relay";
  argv.push_back(name.data());
  // execv wants writable char pointers, so the words are copied. argv points into these copies:
  // words must not grow or go out of scope before the call.
  std::vector<std::string> words = args;
  for (auto& w : words) argv.push_back(w.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  for (const auto& t : tries) {
    // The first executable candidate settles it. If starting it fails, the second is not tried, so
    // the message carries the errno of that failure.
    if (access(t.c_str(), X_OK) == 0) {
      execv(t.c_str(), argv.data());
      std::fprintf(stderr, "%s: run: cannot start %s: %s\n", kProgram, t.c_str(),
                   std::strerror(errno));
      return 3;
    }
  }
  std::fprintf(stderr, "%s: run: the delivering program is missing (looked for %s and %s)\n",
               kProgram, tries[0].c_str(), tries[1].c_str());
  return 3;
}

int StatusCommand(const std::vector<std::string>& args) {
  CCommon c;
  if (int rc = Parse("status", args, relay::kStatusOptions, &c); rc >= 0) {
    return rc;
  }
  if (!c.operands.empty()) return cmdline::BadUsage(kProgram, "status", "takes no operands");
  relay::CSettings s;
  if (int rc = Load(c, &s); rc >= 0) return rc;
  // The result of ShowStatus is the exit status as it stands, the 0 to 3 of the usage text.
  return relay::ShowStatus(s, c.metrics);
}

// Queues copies of parked rows through COutbox::Resend, which does it in one transaction.
int ResendCommand(const std::vector<std::string>& args) {
  CCommon c;
  if (int rc = Parse("resend", args, relay::kResendOptions, &c); rc >= 0) {
    return rc;
  }
  if (!c.operands.empty()) return cmdline::BadUsage(kProgram, "resend", "takes no operands");
  // The option must be spelled out; without it the command ends before the settings or the outbox
  // are read.
  if (!c.parked) return cmdline::BadUsage(kProgram, "resend", "takes --parked");
  // An empty sink skips the check and means all sinks: the query in Resend takes '' as no filter,
  // for the id as well.
  if (!c.sink.empty() && !relay::FindSinkKind(c.sink)) {
    std::fprintf(stderr, "%s: resend: not a sink: '%s' (%s)\n", kProgram, c.sink.c_str(),
                 relay::SinkNames("or").c_str());
    return 2;
  }
  relay::CSettings s;
  if (int rc = Load(c, &s); rc >= 0) return rc;
  // Open would create a missing database. Without this look, a wrong path would leave a new, empty
  // outbox behind and report 0 rows as a success.
  if (access(s.database.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "%s: no outbox at %s (nothing parked)\n", kProgram, s.database.c_str());
    return 3;
  }
  relay::COutbox box;
  std::vector<std::string> queued;
  std::string err = box.Open(s.database);
  if (err.empty()) err = box.Resend(c.sink, c.id, &queued);
  // Resend rolls its transaction back on failure, so "nothing queued" holds even when the error
  // came halfway.
  if (!err.empty()) {
    std::fprintf(stderr, "%s: resend: %s; nothing queued\n", kProgram, err.c_str());
    return 3;
  }
  for (const auto& q : queued) std::printf("queued again: %s\n", q.c_str());
  // Counts rows, not events: one event parked by two sinks gives 2. No match gives 0 and still
  // exit status 0.
  std::printf("%zu parked rows queued again\n", queued.size());
  if (!queued.empty()) relay::SendWake(s);
  return 0;
}

int ImportCommand(const std::vector<std::string>& args) {
  CCommon c;
  if (int rc = Parse("import", args, relay::kImportOptions, &c); rc >= 0) {
    return rc;
  }
  if (!c.operands.empty()) return cmdline::BadUsage(kProgram, "import", "takes no operands");
  int64_t since = 0;
  if (c.since.empty()) return cmdline::BadUsage(kProgram, "import", "takes --since TIME");
  // A span is counted back from the WallNow given here: with a clock at 1000000 seconds, -90m
  // means 994600.
  if (!relay::ParseSince(c.since, relay::WallNow(), &since)) {
    std::fprintf(stderr,
                 "%s: import: --since '%s' is not a time: give ISO 8601 (2027-01-05, "
                 "2027-01-05T08:00:00+01:00) or a span back from now (-30d, -12h, -90m, -3600s)\n",
                 kProgram, c.since.c_str());
    return 2;
  }
  relay::CSettings s;
  if (int rc = Load(c, &s); rc >= 0) return rc;
  // The first source that gives a name wins: --module, the settings, the batch file, and last the
  // outbox.
  std::string module = !c.module.empty() ? c.module : s.module;
  if (module.empty()) module = relay::BatchFileModule(s.site);
  // The file is looked for first because Open would otherwise create it just to answer this
  // question.
  if (module.empty() && access(s.database.c_str(), R_OK) == 0) {
    // As the reconciling: the one module the outbox holds.
    relay::COutbox box;
    std::vector<std::string> mods;
    if (box.Open(s.database).empty()) mods = box.Modules();
    // "unknown" is no candidate: GATE and unknown leave GATE, which is taken. Two real names leave
    // module empty, and the check below refuses it rather than pick one.
    mods.erase(std::remove(mods.begin(), mods.end(), "unknown"), mods.end());
    if (mods.size() == 1) module = mods[0];
  }
  if (!relay::IsModuleName(module)) {
    std::fprintf(stderr,
                 "%s: import: %s; name the module with --module or MODULE= in the settings\n",
                 kProgram,
                 module.empty() ? "the site has no one batch file or outbox module that names "
                                  "its module"
                                : ("not a module name for a topic: '" + module + "'").c_str());
    return 2;
  }
  relay::CImport done;
  std::vector<std::string> warnings;
  // done is printed whatever err says, so events added before a failure are still listed and
  // counted.
  std::string err = relay::ImportFromLog(s, module, since, &done, &warnings);
  for (auto& w : warnings) std::fprintf(stderr, "%s: import: %s\n", kProgram, w.c_str());
  for (const auto& f : done.added) std::printf("added late: %s\n", f.c_str());
  std::printf("%zu events of LOG from %s to %s added as module %s (%lld had a row already)\n",
              done.added.size(), relay::IsoLocal(since).c_str(), relay::IsoLocal(done.upTo).c_str(),
              module.c_str(), (long long)done.stored);
  // Stands before the test of err, so that events added ahead of a failure can go out without
  // waiting for the relay's next look.
  if (!done.added.empty()) relay::SendWake(s);
  if (!err.empty()) {
    std::fprintf(stderr, "%s: import: %s\n", kProgram, err.c_str());
    return 3;
  }
  return 0;
}

int PruneLogCommand(const std::vector<std::string>& args) {
  CCommon c;
  if (int rc = Parse("prune-log", args, relay::kPruneLogOptions, &c); rc >= 0) {
    return rc;
  }
  if (!c.operands.empty()) return cmdline::BadUsage(kProgram, "prune-log", "takes no operands");
  relay::CSettings s;
  if (int rc = Load(c, &s); rc >= 0) return rc;
  relay::CPruned done;
  // A dry run takes the same path as a real one and differs by the flag, so its list and counts
  // come from the same call.
  std::string err = relay::PruneLog(s, relay::WallNow(), c.dryRun, &done);
  const char* verb = c.dryRun ? "would remove" : "removed";
  // A dry run lists each file; a real run names just the first and last of them in the summary
  // below.
  if (c.dryRun) {
    for (const auto& f : done.removed) std::printf("%s: %s\n", verb, f.c_str());
  }
  if (!done.basis.empty()) std::printf("prune-log: %s\n", done.basis.c_str());
  // front and back are read only when something was removed, as they are undefined on an empty
  // list. The temporary string behind c_str lives until printf has returned.
  std::printf(
      "prune-log: %s %lld events and %lld day logs older than %d days "
      "(LOG_RETENTION_DAYS) from %s%s; kept %lld older events not yet delivered by "
      "every sink and %lld newer than what the outbox has seen\n",
      verb, (long long)done.events, (long long)done.dayLogs, s.logRetentionDays, s.site.c_str(),
      done.removed.empty()
          ? ""
          : (" (" + done.removed.front() + " to " + done.removed.back() + ")").c_str(),
      (long long)done.keptUndelivered, (long long)done.keptAboveMark);
  // Told after the summary, so the counts gathered before the failure are still reported.
  if (!err.empty()) {
    std::fprintf(stderr, "%s: prune-log: %s\n", kProgram, err.c_str());
    return 3;
  }
  return 0;
}

// Into a file of its own beside FILE, then linked (or, with --force,
// renamed) into place: FILE is either what it was or the whole copy.
int BackupCommand(const std::vector<std::string>& args) {
  CCommon c;
  if (int rc = Parse("backup", args, relay::kBackupOptions, &c); rc >= 0) {
    return rc;
  }
  if (c.operands.size() != 1 || c.operands[0].empty()) {
    return cmdline::BadUsage(kProgram, "backup", "takes one FILE");
  }
  const std::string& file = c.operands[0];
  relay::CSettings s;
  if (int rc = Load(c, &s); rc >= 0) return rc;
  // As in resend, Open would create a missing outbox, and the backup would then be a copy of an
  // empty one.
  if (access(s.database.c_str(), R_OK) != 0) {
    std::fprintf(stderr,
                 "%s: backup: no outbox at %s (no event stored yet, or another "
                 "RELAY_DATABASE)\n",
                 kProgram, s.database.c_str());
    return 3;
  }
  // An early answer that spares the copying. FILE can still appear after it; link below then
  // refuses.
  if (!c.force && access(file.c_str(), F_OK) == 0) {
    std::fprintf(stderr, "%s: backup: %s exists; give --force to replace it\n", kProgram,
                 file.c_str());
    return 3;
  }
  // The same folder means the same file system, which rename and link both need. The process id
  // keeps two backups running at once apart.
  std::string temp = file + ".part-" + std::to_string(getpid());
  // Clears what an earlier process of the same id may have left.
  unlink(temp.c_str());
  relay::COutbox box;
  std::string err = box.Open(s.database);
  if (err.empty()) err = box.Backup(temp);
  // rename replaces FILE in one step, while link fails with EEXIST if the name is taken. This runs
  // only after a complete copy, so a failed one leaves FILE untouched.
  if (err.empty() &&
      (c.force ? rename(temp.c_str(), file.c_str()) : link(temp.c_str(), file.c_str())) != 0) {
    err = (errno == EEXIST ? file + " exists; give --force to replace it"
                           : "cannot put the backup at " + file + ": " + std::strerror(errno));
  }
  // Runs in each outcome: after link it takes away the second name, after rename it finds nothing
  // to remove, and after a failure it clears the partial copy.
  unlink(temp.c_str());
  if (!err.empty()) {
    std::fprintf(stderr, "%s: backup: %s\n", kProgram, err.c_str());
    return 3;
  }
  std::printf("backed up %s to %s\n", s.database.c_str(), file.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return cmdline::Run(kRelay, argc, argv); }
