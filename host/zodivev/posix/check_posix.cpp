// SPDX-License-Identifier: Apache-2.0
// The commissioning checks, the POSIX part: devices and their stable names,
// the processes that hold a port, command files run by /bin/sh (with its own
// syntax check), the pipe socket's path.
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
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "cmdline/trim.h"
#include "host/lib/folder_probe.h"
#include "host/lib/line_holders.h"
#include "host/zodivev/check.h"
#include "host/zodivev/commands.h"
#include "platform/platform.h"
#include "platform/posix/eintr.h"

extern char** environ;

namespace zodivev {
namespace check {

namespace {

// Where the package puts the samples to start from.
constexpr char kSamples[] = "/usr/share/doc/zodivev";
// A socket path must fit sockaddr_un's sun_path with its terminator.
constexpr size_t kSocketPathMax = sizeof(sockaddr_un{}.sun_path) - 1;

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
    ssize_t n = platform::RetryOnEintr([&] { return read(fds[0], buf, sizeof buf); });
    if (n <= 0) break;
    if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return "";
  int status = 0;
  platform::RetryOnEintr([&] { return waitpid(pid, &status, 0); });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string first = out.substr(0, out.find('\n'));
  return first.empty() ? "the shell refuses it" : first;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool EnterWorkdir(const std::string& dir, std::string* workdir, std::string* why) {
  if (chdir(dir.c_str()) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  char cwd[4096];
  *workdir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : dir;
  return true;
}

void CheckUser(CReport* r) {
  if (geteuid() == 0)
    r->Note(
        "running as root, whom no permission stops: run the check as the service's user to "
        "see its rights (runuser -u zodivev -- " +
        cmdline::Running().name + " check ...)");
}

std::string ShownDevice(const std::string& device) { return device; }

std::string PortOrigin(bool mapped) {
  return mapped ? " (--port-map)" : " (a COMn name without --port-map means /dev/ttyS<n-1>)";
}

const char kOpenedHow[] = "exclusively, raw";

void NoteDeviceNames(CReport* r, const std::string& device) {
  if (device.rfind("/dev/serial/", 0) == 0) return;
  std::vector<std::string> stable = StableNames(device);
  if (!stable.empty())
    r->Note(device + " is also " + stable.front() +
            ": map that name, which stays the same when adapters are replugged");
}

// The holders as zodivev ports and the host's open see them (line_holders.h):
// the far end of a pseudo-terminal is no holder.
void NoteDeviceHolders(CReport* r, const std::string& device) {
  const CLineHolders holders = LineHolders(device);
  if (!holders.farEnd.empty())
    r->Note(device + " is a pseudo-terminal whose other end " + holders.farEnd +
            " holds: the far end of the line, which keeps no host from it");
  if (holders.others.empty()) return;
  std::string list;
  for (const std::string& h : holders.others) list += (list.empty() ? "" : ", ") + h;
  r->Note(device + " is held by " + list);
}

void FindLogFolders(std::vector<std::string>* found, std::string* used) {
  if (DIR* d = opendir(".")) {
    while (dirent* e = readdir(d))
      if (strcasecmp(e->d_name, "log") == 0 && IsDirectory(e->d_name)) found->push_back(e->d_name);
    closedir(d);
  }
  if (found->empty()) return;
  // The one the plug-in's path mapping picks for ./LOG/...
  char mapped[4096];
  platform::MapPath("./LOG/x", mapped, sizeof mapped);
  *used = mapped;
  *used = used->substr(0, used->rfind('/'));
  if (used->rfind("./", 0) == 0) *used = used->substr(2);
}

std::string MakeLogFolderHint(const std::string& workdir) {
  return "mkdir " + workdir + "/LOG (owned by the service's user)";
}

std::string DefaultWindowsDir(const std::string& workdir) { return workdir; }

void CheckPipe(CReport* r, const CCheckOptions& o, const std::string& workdir,
               const std::string& module) {
  const std::string run = o.runDir.empty() ? workdir : o.runDir;
  std::string socket = run + "/" + module + ".pipe";
  std::string why;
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

const char kInterpreter[] = "/bin/sh";
const char kScriptKind[] = "shell script";
const char kWrapperExample[] = "exec /path/to/program \"$@\"";

// As the plug-in's process runner finds it: in the working directory with
// its case ignored, then in PATH.
bool FindCommandFile(CReport*, const std::string& name, std::string* file, bool* regular) {
  struct stat st {};
  std::string found;
  char mapped[4096];
  platform::MapPath(("./" + name).c_str(), mapped, sizeof mapped);
  if (stat(mapped, &st) == 0) {
    found = mapped;  // also a directory in its place: told by the caller
  } else {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    for (;;) {
      size_t colon = dirs.find(':', pos);
      std::string dir = dirs.substr(pos, colon == std::string::npos ? colon : colon - pos);
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found = candidate;
        break;
      }
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  if (found.empty()) return false;
  char cwd[4096];
  if (found.rfind("./", 0) == 0 && getcwd(cwd, sizeof cwd) != nullptr)
    found = std::string(cwd) + found.substr(1);
  *file = found;
  *regular = S_ISREG(st.st_mode);
  return true;
}

std::string MissingCommandFile(const std::string& name, const std::string& missing,
                               const std::string& sample) {
  return "no " + name + " in the working directory or PATH: " + missing + "; start from " +
         kSamples + "/" + sample;
}

// A .BAT or .cmd name is run by /bin/sh all the same: line ends, a Windows
// batch file, another interpreter's #! line and the shell's own syntax check.
bool JudgeScript(CReport* r, const std::string& file, const std::string&,
                 const std::string& content) {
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
  lower = cmdline::TrimBlanks(lower);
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
  return problem;
}

}  // namespace check
}  // namespace zodivev
