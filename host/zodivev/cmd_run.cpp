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
#include "host/zodivev/command_line.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/module_loader.h"
#include "host/zodivev/pipe_server.h"
#include "host/zodivev/run_options.h"
#include "orvaldix_version.h"

namespace zodivev {
namespace {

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

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
  CRunOptions options;
  if (int rc = ParseRunOptions("run", args, &options); rc != 0) return rc == 1 ? 0 : rc;
  if (options.modules.empty()) {
    return cmdline::BadUsage(kProgramName, "run",
                             "name at least one module, e.g. zodivev run ORVALDIX.so");
  }
  SetStatusFormat(options.statusFormat == "json" ? StatusFormat::kJson : StatusFormat::kText);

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
  // From here on no status line waits for stdout: the receive thread must
  // answer the panel whether or not anyone reads what the host says.
  StartStatusWriter(options.statusQueue);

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

  // The version first: the journal then says which build ran.
  PrintStatus("zodivev", ("zodivev " ORVALDIX_VERSION " running " + std::to_string(modules.size()) +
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
  // What is queued goes out, unless stdout has stalled: then the end does
  // not wait for it (systemd would kill a host that does not stop).
  FlushStatus();
  // The workers cannot be stopped: end the process without running the
  // modules' destructors under their feet.
  _exit(0);
}

}  // namespace zodivev
