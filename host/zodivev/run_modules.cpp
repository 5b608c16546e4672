// SPDX-License-Identifier: Apache-2.0
// Loading and starting the modules of zodivev run, the same on every
// platform.
#include "host/zodivev/run_modules.h"

#include <memory>
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "frame/host/zodivev.h"
#include "host/lib/port_state.h"
#include "host/lib/realtime.h"
#include "host/lib/status_lines.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/pipe_server.h"
#include "orvaldix_version.h"

namespace zodivev {
namespace {

// The host's start-up blocks of each module; the plug-in only copies them.
struct CStartBlocks {
  // Both blocks start zeroed and are handed to the module's init as its second and third block,
  // this one first.
  unsigned char first[2760] = {};
  unsigned char second[120] = {};
};

}  // namespace

// Returns true when the run may go on. On false, *exitCode holds what the process should end with,
// and on true it is left untouched.
bool ParseRunCommand(const std::vector<std::string>& args, const char* example,
                     CRunOptions* options, int* exitCode) {
  // A result of 1 ends the command as a success: 1 becomes exit code 0, while 2, say, stays 2.
  if (int rc = ParseRunOptions("run", args, options); rc != 0) {
    *exitCode = rc == 1 ? 0 : rc;
    return false;
  }
  if (options->modules.empty()) {
    *exitCode = cmdline::BadUsage(
        "run", std::string("name at least one module, e.g. zodivev run ") + example);
    return false;
  }
  SetStatusFormat(options->statusFormat == "json" ? StatusFormat::kJson : StatusFormat::kText);
  return true;
}

// Replaces each module name in place with what FindModule finds, so after a failure the earlier
// entries are already rewritten and the later ones are not.
bool FindRunModules(CRunOptions* options) {
  for (std::string& m : options->modules) {
    std::string why;
    if (!FindModule(m, options->workdir, &m, &why)) {
      cmdline::Complain("run: " + why);
      return false;
    }
  }
  // Made absolute here because a relative path would change its meaning with a later chdir; an
  // empty one stays empty.
  if (!options->windowsDir.empty()) options->windowsDir = AbsolutePath(options->windowsDir);
  return true;
}

bool LoadRunModules(const std::vector<std::string>& paths, std::vector<CLoadedModule>* modules) {
  // Sized once up front, so entry i belongs to paths[i] and no element moves while the loop fills
  // it.
  modules->assign(paths.size(), CLoadedModule());
  std::vector<CLoadedModule>& m = *modules;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string error;
    if (!LoadModule(paths[i], true, &m[i], &error)) {
      cmdline::Complain("run: " + error);
      return false;
    }
    // Runs after LoadModule, which fills in baseName. Comparing with earlier entries only checks
    // each pair once: the third module (i = 2) is held against 0 and 1.
    for (size_t j = 0; j < i; ++j) {
      // Without regard to case: on Windows the two would name one file.
      if (SameNameNoCase(m[j].baseName, m[i].baseName)) {
        cmdline::Complain("run: modules " + m[j].path + " and " + m[i].path + " share the name " +
                          m[i].baseName + " and so one settings file; copy one under another name");
        return false;
      }
    }
  }
  return true;
}

// A refusal is only a warning: the run goes on without real-time priority. Zero or less asks for
// nothing and prints nothing.
void StartRealtime(int priority) {
  if (priority <= 0) return;
  const std::string p = std::to_string(priority);
  std::string why;
  if (EnableRealtime(priority, &why)) {
    PrintStatus("zodivev", ("real-time: each module's receive and watchdog threads run under "
                            "SCHED_FIFO at priority " +
                            p +
                            " from their first read or write of its port; the host's other "
                            "threads and every child process at normal priority")
                               .c_str());
  } else {
    PrintStatus("zodivev", ("warning: --realtime=" + p + " refused: " + why +
                            "; every thread runs at normal priority")
                               .c_str());
  }
}

bool StartRunModules(std::vector<CLoadedModule>* modules,
                     const std::function<std::string(const std::string& baseName)>& pipePath) {
  // Never freed: the modules' workers use them until the process ends.
  static std::vector<std::unique_ptr<CPipeService>> services;
  // Entry i here and in services must match module i, which holds only while both start empty:
  // call this once per process. The unique_ptrs keep each object's address fixed as the vectors
  // grow.
  static std::vector<std::unique_ptr<CStartBlocks>> blocks;
  for (CLoadedModule& m : *modules) {
    std::string pipe = pipePath(m.baseName);
    services.push_back(std::make_unique<CPipeService>(m.baseName.c_str(), pipe.c_str()));
    blocks.push_back(std::make_unique<CStartBlocks>());
    // A module without a loop still gets its service object for init, but no pipe is served for
    // it.
    if (m.loop != nullptr) {
      std::string error;
      if (!ServePipe(services.back().get(), m.loop, &error)) {
        cmdline::Complain("run: " + error);
        return false;
      }
    }
  }
  // A second loop, so that no module starts until every pipe is served; a pipe that fails returns
  // before any init has run.
  for (size_t i = 0; i < modules->size(); ++i)
    (*modules)[i].init(services[i].get(), blocks[i]->first, blocks[i]->second);
  return true;
}

void SayRunning(size_t count, const char* howToStop) {
  PrintStatus("zodivev", ("zodivev " ORVALDIX_VERSION " running " + std::to_string(count) +
                          " module(s); stop with " + howToStop)
                             .c_str());
}

// Only reports and returns the fault's text; ending the process with code 2 is left to the caller.
std::string SayPortFault() {
  std::string fault;
  PortFault(&fault, 2000);
  PrintStatus("zodivev", ("stopping with exit code 2, as no waiting mends this: " + fault).c_str());
  return fault;
}

}  // namespace zodivev
