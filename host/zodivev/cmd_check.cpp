// zodivev check: commissioning of one module in its working directory. It
// reads the settings exactly as a start does, tries the port, the folders and
// the command files, and says what a start would do and what stands in its
// way, one finding a line: "ok: ", "note: " or "problem: ".
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "frame/host/zodivev.h"
#include "frame/log.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "host/lib/hostlib.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/run_options.h"
#include "host/zodivev/module_loader.h"
#include "platform/platform.h"

extern char** environ;

namespace zodivev {
namespace {

// Name of the command file the watchdog alarm runs, and where the package
// puts the samples to start from.
constexpr char kAlarmCommand[] = "kjarun.cmd";
constexpr char kSamples[] = "/usr/share/doc/zodivev";
// A socket path must fit sockaddr_un's sun_path with its terminator.
constexpr size_t kSocketPathMax = sizeof(sockaddr_un{}.sun_path) - 1;

class CReport {
 public:
  void Ok(const std::string& text) { Line("ok: ", text); }
  void Note(const std::string& text) { Line("note: ", text); }
  void Problem(const std::string& text) {
    ++problems_;
    Line("problem: ", text);
  }
  int problems() const { return problems_; }

 private:
  static void Line(const char* prefix, const std::string& text) {
    std::printf("%s%s\n", prefix, text.c_str());
    std::fflush(stdout);
  }
  int problems_ = 0;
};

// The plug-in's own status lines during the settings read (clamped keys).
class CCollectingService : public CHostService {
 public:
  using CHostService::CHostService;
  int ShowStatus(const char* text) override {
    lines.push_back(EscapeControlBytes(text != nullptr ? text : ""));
    return 1;
  }
  std::vector<std::string> lines;
};

struct CCheckOptions {
  std::string workdir = ".";
  std::string windowsDir;
  std::string runDir;
  std::string module;
  std::vector<std::string> mapped;  // the names given to --port-map
};

std::string Shown(const char* text) { return EscapeControlBytes(text); }

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether this user can create files in `dir` (a real attempt: permission
// bits tell nothing about a read-only file system).
bool CanCreateIn(const std::string& dir, std::string* why) {
  std::string name = dir + "/.zodivev-check-XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(buf.data());
  return true;
}

// Runs `step` with stdout going to a scratch file and returns the status
// lines it printed, each without its time stamp and source: the host's port
// and profile report their trouble that way.
template <class Step>
std::vector<std::string> CaptureStatus(Step step) {
  std::vector<std::string> lines;
  std::fflush(stdout);
  std::FILE* scratch = std::tmpfile();
  int saved = scratch != nullptr ? dup(STDOUT_FILENO) : -1;
  if (saved < 0) {
    if (scratch != nullptr) std::fclose(scratch);
    step();
    return lines;
  }
  dup2(fileno(scratch), STDOUT_FILENO);
  step();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::rewind(scratch);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, scratch) != nullptr) {
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // "YYYY-MM-DD HH:MM:SS SOURCE: text"
    size_t colon = line.size() > 20 ? line.find(": ", 20) : std::string::npos;
    lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  std::fclose(scratch);
  return lines;
}

// ---- Mode ------------------------------------------------------------------

struct CMode {
  long baud = 0;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 1;
};

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "96,E,8,1": baud rate in hundreds, parity N/E/O, data bits, stop bits.
bool ParseMode(const std::string& text, CMode* mode, std::string* why) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    parts.push_back(Trim(text.substr(pos, comma == std::string::npos ? comma : comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (parts.size() != 4) {
    *why =
        "it takes four parts, baud rate in hundreds, parity, data bits, stop bits, e.g. "
        "96,E,8,1";
    return false;
  }
  // The rates termios knows, in hundreds (50, 75, 110, 134 and 150 baud have none).
  static const long kRates[] = {2,     3,     6,     12,    18,    24,    48,   96,   192,
                                384,   576,   1152,  2304,  4608,  5000,  5760, 9216, 10000,
                                11520, 15000, 20000, 25000, 30000, 35000, 40000};
  long hundreds = AllDigits(parts[0]) && parts[0].size() < 7 ? std::atol(parts[0].c_str()) : -1;
  bool rateOk = false;
  for (long r : kRates) rateOk = rateOk || r == hundreds;
  if (!rateOk) {
    *why = "baud rate '" + parts[0] +
           "' is not one a serial port takes, in hundreds (12, 24, 48, 96, 192, 384, 576, 1152 "
           "for 1200 to 115200 baud)";
    return false;
  }
  const std::string& parity = parts[1];
  if (parity.size() != 1 || std::strchr("NEOneo", parity[0]) == nullptr) {
    *why = "parity '" + parity + "' is none of N, E, O";
    return false;
  }
  if (parts[2].size() != 1 || parts[2][0] < '5' || parts[2][0] > '8') {
    *why = "data bits '" + parts[2] + "' are not 5 to 8";
    return false;
  }
  if (parts[3] != "1" && parts[3] != "2") {
    *why = "stop bits '" + parts[3] + "' are neither 1 nor 2";
    return false;
  }
  mode->baud = hundreds * 100;
  mode->parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity[0])));
  mode->dataBits = parts[2][0] - '0';
  mode->stopBits = parts[3][0] - '0';
  return true;
}

std::string Describe(const CMode& m) {
  const char* parity = m.parity == 'E'   ? "even parity"
                       : m.parity == 'O' ? "odd parity"
                                         : "no parity";
  return std::to_string(m.baud) + " baud, " + parity + ", " + std::to_string(m.dataBits) +
         " data bits, " + std::to_string(m.stopBits) +
         (m.stopBits == 1 ? " stop bit" : " stop bits");
}

// ---- Command files -----------------------------------------------------------

// The file `name` as the plug-in's process runner finds it: in the working
// directory with its case ignored, then in PATH. Empty when there is none.
std::string FindCommandFile(const std::string& name, struct stat* st) {
  char mapped[4096];
  platform::MapPath(("./" + name).c_str(), mapped, sizeof mapped);
  if (stat(mapped, st) == 0) return mapped;  // also a directory in its place: told later
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  for (;;) {
    size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? colon : colon - pos);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (stat(candidate.c_str(), st) == 0 && S_ISREG(st->st_mode)) return candidate;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return "";
}

// `/bin/sh -n FILE`: the shell's first complaint about the script's syntax,
// empty when it has none (or the shell cannot be run).
std::string ShellSyntaxError(const std::string& file) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const char* argv[] = {"/bin/sh", "-n", file.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return "";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string first = out.substr(0, out.find('\n'));
  return first.empty() ? "the shell refuses it" : first;
}

// Looks at a command file that the plug-in runs through /bin/sh (a .BAT or
// .cmd name always is). `use` tells what it is run for, `missing` what is
// lost without it, `sample` the file to start from.
void CheckCommandFile(CReport* r, const std::string& name, const std::string& use,
                      const std::string& missing, const std::string& sample) {
  struct stat st {};
  std::string file = FindCommandFile(name, &st);
  if (file.empty()) {
    r->Problem("no " + name + " in the working directory or PATH: " + missing + "; start from " +
               kSamples + "/" + sample);
    return;
  }
  char cwd[4096];
  if (file.rfind("./", 0) == 0 && getcwd(cwd, sizeof cwd) != nullptr)
    file = std::string(cwd) + file.substr(1);
  if (!S_ISREG(st.st_mode)) {
    r->Problem(file + " is not a regular file (a directory?): " + missing);
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    r->Problem("cannot read " + file + ": " + std::strerror(errno) + "; /bin/sh must read it, so " +
               missing);
    return;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.rfind("\x7F"
                    "ELF",
                    0) == 0 ||
      content.find('\0') != std::string::npos) {
    r->Problem(file + " is a binary, but " + name +
               " is run by /bin/sh; make it a shell script that runs the program: exec "
               "/path/to/program \"$@\"");
    return;
  }
  bool problem = false;
  if (content.find("\r\n") != std::string::npos) {
    r->Problem(file +
               " has CRLF (Windows) line ends: /bin/sh takes each CR as part of the line, so "
               "commands are not found and arguments end in a CR; convert it: sed -i 's/\\r$//' " +
               file);
    problem = true;
  }
  std::string firstLine = content.substr(0, content.find_first_of("\r\n"));
  std::string lower = firstLine;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  lower = Trim(lower);
  if (lower.rfind("@echo", 0) == 0 || lower.rfind("rem ", 0) == 0 || lower == "rem") {
    r->Problem(file + " looks like a Windows batch file (" + Shown(firstLine.c_str()) +
               "), but it is run by /bin/sh; rewrite it as a shell script");
    problem = true;
  } else if (firstLine.rfind("#!", 0) == 0 && firstLine.find("/sh") == std::string::npos &&
             firstLine.find("env sh") == std::string::npos) {
    r->Note(file + " starts with " + Shown(firstLine.c_str()) +
            ", but /bin/sh runs it whatever that line says: keep to POSIX sh");
  }
  if (!problem) {
    std::string error = ShellSyntaxError(file);
    if (!error.empty()) {
      r->Problem(file + " is not a valid shell script: " + Shown(error.c_str()));
      problem = true;
    }
  }
  if (!problem) r->Ok(file + ": run by /bin/sh " + use);
}

// ---- Options -------------------------------------------------------------------

// 0: go on; 1: done (help shown); 2: bad usage.
int ParseCheckOptions(const std::vector<std::string>& args, CCheckOptions* o) {
  CRunOptions run;
  if (int rc = ParseRunOptions("check", args, &run); rc != 0) return rc;
  if (run.modules.size() > 1) {
    Complain("check: one module at a time (got " + run.modules[0] + " and " + run.modules[1] + ")");
    return 2;
  }
  if (run.modules.empty()) {
    Complain(
        "check: name the module, e.g. zodivev check --workdir /var/lib/zodivev/main "
        "/usr/lib/zodivev/ORVALDIX.so");
    PrintUsage(stderr);
    return 2;
  }
  o->workdir = run.workdir;
  o->windowsDir = run.windowsDir;
  o->runDir = run.runDir;
  o->module = run.modules[0];
  o->mapped = run.mapped;
  return 0;
}

// ---- The findings ----------------------------------------------------------------

void CheckSettingsFile(CReport* r, const std::string& workdir) {
  const std::string file = workdir + "/" + SettingsFileName;
  struct stat st {};
  bool existed = stat(SettingsFileName, &st) == 0;
  bool opened = false;
  std::string rawPort;
  CCollectingService host(ModuleBaseName);
  std::vector<std::string> printed = CaptureStatus([&] {
    CUserProfile probe(SettingsFileName, 0);
    opened = probe.OpenProfile() != 0;
    if (opened) {
      char port[256];
      probe.ReadProfileString("Config", "Port", frame::kDefaultPort, sizeof port, port);
      rawPort = port;
      probe.CloseProfile();
    }
    // Exactly the start-up read, write-back included.
    CUserProfile profile(SettingsFileName, 0);
    LoadSettings(&profile, &host);
  });
  if (opened) {
    r->Ok("settings file " + file + (existed ? " read" : " created with every default") +
          " (a start writes each missing key back with its default, as this check did)");
  }
  for (const std::string& line : printed) {
    if (line.find("cannot use settings file") != std::string::npos)
      r->Problem(line);
    else
      r->Note(line);
  }
  if (!opened && printed.empty())
    r->Problem("cannot use settings file " + file +
               ": a start runs with COM2, 96,E,8,1 and every number 0");
  for (const std::string& line : host.lines) r->Problem("setting clamped: " + line);

  if (rawPort.size() >= sizeof Settings.Port) {
    r->Problem("Port=" + Shown(rawPort.c_str()) + " is cut to '" + Shown(Settings.Port) +
               "' (a port name has at most 9 characters)" +
               (rawPort.rfind("/dev/", 0) == 0
                    ? "; Port holds a name, not a device: set Port=COM2 and start with "
                      "--port-map COM2=" +
                          Shown(rawPort.c_str())
                    : std::string()));
  }
  if (Settings.ProtocolTyp != 1 && Settings.ProtocolTyp != 2)
    r->Problem("ProtocolTyp=" + std::to_string(Settings.ProtocolTyp) +
               " is neither 1 nor 2: no event field is decoded and every key is 0");
  else
    r->Ok("telegram layout ProtocolTyp=" + std::to_string(Settings.ProtocolTyp));
}

void CheckPort(CReport* r, const CCheckOptions& o) {
  const std::string port = Shown(Settings.Port);
  CMode mode;
  std::string modeWhy;
  bool modeOk = ParseMode(Settings.Mode, &mode, &modeWhy);
  if (modeOk)
    r->Ok("mode " + Shown(Settings.Mode) + ": " + Describe(mode));
  else
    r->Problem("mode '" + Shown(Settings.Mode) + "' of Port " + port + ": " + modeWhy +
               "; the port is not opened");

  std::string device, error;
  if (!ResolvePort(Settings.Port, &device, &error)) {
    r->Problem("port " + port + ": " + error);
    return;
  }
  bool mapped = false;
  for (const std::string& name : o.mapped)
    mapped = mapped || strcasecmp(name.c_str(), Trim(Settings.Port).c_str()) == 0;
  r->Ok("port " + port + " is " + device +
        (mapped ? " (--port-map)" : " (a COMn name without --port-map means /dev/ttyS<n-1>)"));

  if (device.rfind("/dev/serial/", 0) != 0) {
    std::vector<std::string> stable = StableNames(device);
    if (!stable.empty())
      r->Note(device + " is also " + stable.front() +
              ": map that name, which stays the same when adapters are replugged");
  }
  if (!modeOk) return;

  int opened = 0;
  std::vector<std::string> printed = CaptureStatus([&] {
    CCommPort comm(Settings.Port, Settings.Mode);
    opened = comm.Open(0);
  });
  if (opened != 0) {
    r->Ok(device + " opens (exclusively, raw, " + Describe(mode) + ")");
    for (const std::string& line : printed) r->Note(line);
    return;
  }
  for (const std::string& line : printed) r->Problem(line);
  if (printed.empty()) r->Problem("cannot open " + device + " for " + port);
  std::vector<std::string> holders = DeviceHolders(device);
  if (!holders.empty()) {
    std::string list;
    for (const std::string& h : holders) list += (list.empty() ? "" : ", ") + h;
    r->Note(device + " is held by " + list +
            " (a running service holds its port: systemctl stop zodivev@INSTANCE first)");
  }
}

void CheckFolders(CReport* r, const CCheckOptions& o, const std::string& workdir) {
  // The LOG folder in any case: the plug-in writes ./LOG/..., its log
  // log/..., and one folder serves both.
  std::vector<std::string> found;
  if (DIR* d = opendir(".")) {
    while (dirent* e = readdir(d))
      if (strcasecmp(e->d_name, "log") == 0 && IsDirectory(e->d_name)) found.push_back(e->d_name);
    closedir(d);
  }
  std::string why;
  if (found.empty()) {
    r->Problem("no LOG folder in " + workdir +
               ": no event file (.ALR, .MSG) and no daily log is written; create it: mkdir " +
               workdir + "/LOG (owned by the service's user)");
  } else {
    char mapped[4096];
    platform::MapPath("./LOG/x", mapped, sizeof mapped);
    std::string used = mapped;
    used = used.substr(0, used.rfind('/'));
    if (used.rfind("./", 0) == 0) used = used.substr(2);
    if (found.size() > 1)
      r->Note("both " + found[0] + " and " + found[1] + " exist in " + workdir + "; " + used +
              " is used");
    if (!CanCreateIn(used, &why))
      r->Problem("cannot create files in " + workdir + "/" + used + ": " + why +
                 ": no event file and no daily log is written");
    else
      r->Ok("event files go to " + workdir + "/" + used + "/<hex>.ALR" +
            (Settings.WriteMsgToIni == 0 ? " and .MSG" : ""));
  }
  if (Settings.WriteToLog != 0) {
    char log[256], mapped[4096];
    frame::CurrentLogPath(log, sizeof log);
    platform::MapPath(log, mapped, sizeof mapped);
    r->Ok("line traffic is logged to " + workdir + "/" + mapped + " (a new file each day)" +
          (Settings.WriteDebugToLog != 0 ? ", with trace lines" : ""));
  } else {
    r->Note("WriteToLog=0: no daily log of the line traffic");
  }

  const std::string windows = o.windowsDir.empty() ? workdir : o.windowsDir;
  if (Settings.WriteMsgToIni != 0) {
    if (!IsDirectory(windows)) {
      r->Problem("Windows directory " + windows +
                 " is not a directory: the event texts (kjamsg.ini) are lost");
    } else if (!CanCreateIn(windows, &why)) {
      r->Problem("cannot create files in the Windows directory " + windows + ": " + why +
                 ": the event texts (kjamsg.ini) are lost");
    } else {
      r->Ok("event texts go to " + windows + "/kjamsg.ini" +
            (Settings.Write2ndMsgToIni != 0 ? ", kjamsg1.ini and kjamsg2.ini" : ""));
    }
  } else {
    r->Ok(
        "event texts go to the .MSG files (WriteMsgToIni=0; the Windows directory is not "
        "used)");
  }

  const std::string run = o.runDir.empty() ? workdir : o.runDir;
  std::string socket = run + "/" + ModuleBaseName + ".pipe";
  if (!IsDirectory(run)) {
    r->Problem("run directory " + run + " is not a directory: the host does not start");
  } else if (!CanCreateIn(run, &why)) {
    r->Problem("cannot create the pipe socket in " + run + ": " + why);
  } else if (socket.size() > kSocketPathMax) {
    r->Problem("pipe socket path " + socket + " is longer than " + std::to_string(kSocketPathMax) +
               " bytes, the most a socket takes: use a shorter --run-dir");
  } else {
    r->Ok("pipe socket " + socket);
  }
}

void CheckEvents(CReport* r) {
  struct CType {
    int32_t CSettings::*ignore;
    const char* name;
  };
  static const CType kTypes[] = {
      {&CSettings::IgnoreRuhe, "Ruhe"},
      {&CSettings::IgnoreAlarm, "Alarm"},
      {&CSettings::IgnoreMeldung, "Meldung"},
      {&CSettings::IgnoreVoralarm, "Voralarm"},
      {&CSettings::IgnoreStoerung, "Stoerung"},
      {&CSettings::IgnoreVoralarmOrganisation, "Organisation"},
      {&CSettings::IgnoreInspektion, "Inspektion"},
      {&CSettings::IgnoreWartung, "Wartung"},
      {&CSettings::IgnoreRevision, "Revision"},
  };
  std::string processed, suppressed;
  for (const CType& t : kTypes) {
    std::string& list = Settings.*t.ignore != 0 ? suppressed : processed;
    list += (list.empty() ? "" : ", ") + std::string(t.name);
  }
  if (processed.empty())
    r->Problem(
        "every event type is suppressed (all Ignore... keys non-zero): no event is ever "
        "processed");
  else
    r->Ok("event types processed: " + processed);
  if (!suppressed.empty()) r->Note("event types suppressed: " + suppressed);

  std::string key =
      Settings.UseMGrpAsAlarmKey == 1
          ? "the group number + AddOffset (" + std::to_string(Settings.AddOffset) + ")"
          : "DefaultAlarmKey (" + std::to_string(Settings.DefaultAlarmKey) + ")";
  if (Settings.AddOffsetForEventType != 0) key += " + the offset of the event type (AddFor...)";
  if (Settings.UseMelderLineFilter != 0 && Settings.ProtocolTyp == 2)
    key += " + the detector-line offset of [MelderFilter]";
  r->Ok("alarm key: " + key);
  std::string path = Settings.WriteMsgToIni != 0 ? "./LOG/<hex>.ALR" : "./LOG/<hex>.MSG <hex>";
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

  int32_t countdown = frame::SaturatedProduct(Settings.Timeout, 120);
  int32_t holdOff = frame::SaturatedProduct(Settings.SleepAfterAlarm, 60);
  std::string alarm =
      std::string("'") + kAlarmCommand + " " + std::to_string(Settings.StartAlarm) + "'";
  if (Settings.Timeout <= 0) {
    r->Problem("Timeout=" + std::to_string(Settings.Timeout) + ": the watchdog alarm " + alarm +
               " comes whenever its hold-off has run out, whatever the panel does");
  } else {
    r->Ok("watchdog: wake-up telegrams 10 s and 5 s before, then the alarm " + alarm + " after " +
          std::to_string(countdown) + " s (Timeout=" + std::to_string(Settings.Timeout) +
          " x 120 s) without ENQ or DLE '?' from the panel");
  }
  if (holdOff <= 0) {
    r->Problem("SleepAfterAlarm=" + std::to_string(Settings.SleepAfterAlarm) +
               ": while the panel is silent the alarm " + alarm +
               " is raised every second; set it to the minutes between repeats");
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

  // Paths given are relative to where the check was started, as for run.
  o.module = AbsolutePath(o.module);
  if (!o.windowsDir.empty()) o.windowsDir = AbsolutePath(o.windowsDir);
  if (!o.runDir.empty()) o.runDir = AbsolutePath(o.runDir);

  CLoadedModule module;
  std::string error;
  if (LoadModule(o.module, true, &module, &error))
    r.Ok("module " + o.module + " loads");
  else
    r.Problem(error);

  if (chdir(o.workdir.c_str()) != 0) {
    r.Problem("cannot change into working directory " + o.workdir + ": " + std::strerror(errno));
    return 1;
  }
  char cwd[4096];
  const std::string workdir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : o.workdir;
  r.Ok("working directory " + workdir);
  if (geteuid() == 0)
    r.Note(
        "running as root, whom no permission stops: run the check as the service's user to "
        "see its rights (runuser -u zodivev -- zodivev check ...)");

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  frame::BuildModuleNames(o.module.c_str(), local);

  CheckSettingsFile(&r, workdir);
  CheckPort(&r, o);
  CheckFolders(&r, o, workdir);
  CheckCommandFile(&r, BatchFileName, "for each event", "events are written but not handed on",
                   "ORVALDIX.BAT.sample");
  CheckEvents(&r);
  CheckLink(&r);

  if (r.problems() == 0) {
    std::printf("ok: a start of %s in %s would work\n", ModuleBaseName, workdir.c_str());
    return 0;
  }
  std::printf("note: %d problem%s found\n", r.problems(), r.problems() == 1 ? "" : "s");
  return 1;
}

}  // namespace zodivev
