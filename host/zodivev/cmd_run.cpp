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
#include <string>
#include <vector>

#include "frame/host/zodivev.h"
#include "host/lib/hostlib.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/module_loader.h"
#include "host/zodivev/pipe_server.h"
#include "host/zodivev/run_modules.h"
#include "host/zodivev/run_options.h"

namespace zodivev {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
    Complain("run: name at least one module, e.g. zodivev run ORVALDIX.so");
    PrintUsage(stderr);
    return 2;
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

  std::vector<CLoadedModule> modules;
  if (!LoadRunModules(options.modules, &modules)) return 2;

  if (!HasLogFolder()) {
    PrintStatus("zodivev",
                "warning: no LOG folder in the working directory; no event files and no log "
                "are written until it exists (mkdir LOG)");
  }

  auto socketPath = [&](const std::string& baseName) {
    return options.runDir + "/" + baseName + ".pipe";
  };
  if (!StartRunModules(&modules, socketPath)) return 2;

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
  // What is queued goes out, unless stdout has stalled: then the end does
  // not wait for it (systemd would kill a host that does not stop).
  FlushStatus();
  // The workers cannot be stopped: end the process without running the
  // modules' destructors under their feet.
  _exit(0);
}

}  // namespace zodivev
