// zodivev run: load the modules, start them and serve their pipes until
// SIGINT or SIGTERM.
#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/host/zodivev.h"
#include "host/lib/hostlib.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/module_loader.h"
#include "host/zodivev/pipe_server.h"

namespace zodivev {
namespace {

struct CRunOptions {
  std::string workdir = ".";
  std::string windowsDir;
  std::string runDir;
  std::vector<std::string> modules;
};

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host's start-up blocks of each module; the plug-in only copies them.
struct CStartBlocks {
  unsigned char first[2760] = {};
  unsigned char second[120] = {};
};

bool HasLogFolder() {
  DIR* d = opendir(".");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, "log") == 0 && IsDirectory(e->d_name)) found = true;
  }
  closedir(d);
  return found;
}

int ParseRunOptions(const std::vector<std::string>& args, CRunOptions* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        Complain("run: " + a + " needs a value");
        return false;
      }
      *out = args[++i];
      return true;
    };
    if (a == "--workdir") {
      if (!value(&o->workdir)) return 2;
    } else if (a == "--windows-dir") {
      if (!value(&o->windowsDir)) return 2;
    } else if (a == "--run-dir") {
      if (!value(&o->runDir)) return 2;
    } else if (a == "--port-map") {
      std::string map;
      if (!value(&map)) return 2;
      size_t eq = map.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == map.size()) {
        Complain("run: --port-map takes NAME=DEVICE, e.g. COM2=/dev/ttyUSB0 (got '" + map + "')");
        return 2;
      }
      MapPort(map.substr(0, eq), map.substr(eq + 1));
    } else if (a == "--status-format") {
      std::string format;
      if (!value(&format)) return 2;
      if (format == "text") {
        SetStatusFormat(StatusFormat::kText);
      } else if (format == "json") {
        SetStatusFormat(StatusFormat::kJson);
      } else {
        Complain("run: --status-format takes text or json (got '" + format + "')");
        return 2;
      }
    } else if (a == "--panel-charset") {
      std::string charset;
      if (!value(&charset)) return 2;
      if (!SetPanelCharset(charset.c_str())) {
        Complain("run: --panel-charset " + charset +
                 ": not a charset that iconv can convert to UTF-8 as 8-bit text (see iconv "
                 "-l; e.g. CP850 or ISO-8859-1)");
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      PrintUsage(stdout);
      return 1;
    } else if (!a.empty() && a[0] == '-') {
      Complain("run: unknown option " + a);
      PrintUsage(stderr);
      return 2;
    } else {
      o->modules.push_back(a);
    }
  }
  if (o->modules.empty()) {
    Complain("run: name at least one module, e.g. zodivev run ORVALDIX.so");
    PrintUsage(stderr);
    return 2;
  }
  return 0;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
  CRunOptions options;
  if (int rc = ParseRunOptions(args, &options); rc != 0) return rc == 1 ? 0 : rc;

  // Every path given is taken relative to where the host was started.
  for (std::string& m : options.modules) m = AbsolutePath(m);
  if (!options.windowsDir.empty()) options.windowsDir = AbsolutePath(options.windowsDir);
  if (!options.runDir.empty()) options.runDir = AbsolutePath(options.runDir);

  if (chdir(options.workdir.c_str()) != 0) {
    Complain("run: cannot change into working directory " + options.workdir + ": " +
             std::strerror(errno));
    return 2;
  }
  if (options.windowsDir.empty()) options.windowsDir = AbsolutePath(".");
  if (options.runDir.empty()) options.runDir = AbsolutePath(".");
  for (const std::string* dir : {&options.windowsDir, &options.runDir}) {
    if (!IsDirectory(*dir)) {
      Complain("run: " + *dir + " is not a directory");
      return 2;
    }
  }
  setenv("ZODIVEV_WINDOWS_DIR", options.windowsDir.c_str(), 1);

  // The workers inherit this mask: only the main thread takes the stop
  // signals. A client that leaves early must not kill the host with SIGPIPE.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<CLoadedModule> modules(options.modules.size());
  for (size_t i = 0; i < options.modules.size(); ++i) {
    std::string error;
    if (!LoadModule(options.modules[i], true, &modules[i], &error)) {
      Complain("run: " + error);
      return 2;
    }
    for (size_t j = 0; j < i; ++j) {
      if (strcasecmp(modules[j].baseName.c_str(), modules[i].baseName.c_str()) == 0) {
        Complain("run: modules " + modules[j].path + " and " + modules[i].path +
                 " share the name " + modules[i].baseName +
                 " and so one settings file; copy one under another name");
        return 2;
      }
    }
  }

  if (!HasLogFolder()) {
    PrintStatus("zodivev",
                "warning: no LOG folder in the working directory; no event files and no log "
                "are written until it exists (mkdir LOG)");
  }

  std::vector<std::unique_ptr<CPipeService>> services;
  std::vector<std::unique_ptr<CStartBlocks>> blocks;
  for (CLoadedModule& m : modules) {
    std::string socket = options.runDir + "/" + m.baseName + ".pipe";
    services.push_back(std::make_unique<CPipeService>(m.baseName.c_str(), socket.c_str()));
    blocks.push_back(std::make_unique<CStartBlocks>());
    if (m.loop != nullptr) {
      std::string error;
      if (!ServePipe(services.back().get(), m.loop, &error)) {
        Complain("run: " + error);
        return 2;
      }
    }
  }
  for (size_t i = 0; i < modules.size(); ++i)
    modules[i].init(services[i].get(), blocks[i]->first, blocks[i]->second);

  PrintStatus("zodivev", ("running " + std::to_string(modules.size()) +
                          " module(s); stop with Ctrl-C or SIGTERM")
                             .c_str());
  // Under systemd (Type=notify): ready once every module has started, and,
  // with WatchdogSec=, a sign of life at half the interval. Without
  // NOTIFY_SOCKET these calls do nothing.
  sd_notify(0, "READY=1");
  uint64_t watchdogUsec = 0;
  bool watchdog = sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0;
  uint64_t periodUsec = watchdogUsec / 2 > 0 ? watchdogUsec / 2 : 1;
  timespec period{static_cast<time_t>(periodUsec / 1000000),
                  static_cast<long>(periodUsec % 1000000) * 1000};
  int signal_number = 0;
  for (;;) {
    int got = watchdog ? sigtimedwait(&stop, nullptr, &period) : sigwaitinfo(&stop, nullptr);
    if (got > 0) {
      signal_number = got;
      break;
    }
    if (errno == EAGAIN) sd_notify(0, "WATCHDOG=1");
  }
  sd_notify(0, "STOPPING=1");
  PrintStatus("zodivev", signal_number == SIGTERM ? "SIGTERM received, stopping"
                                                  : "SIGINT received, stopping");
  ClosePipes();
  std::fflush(stdout);
  // The workers cannot be stopped: end the process without running the
  // modules' destructors under their feet.
  _exit(0);
}

}  // namespace zodivev
