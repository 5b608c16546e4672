// SPDX-License-Identifier: Apache-2.0
// zodivev status: asks a running host on its status socket how its modules
// and ports fare, and shows the answer as a table, as the JSON it came in,
// or as metrics in Prometheus' text format.
#include <glob.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cmdline/program.h"
#include "host/lib/clock.h"
#include "host/lib/status_socket.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/status_options.h"
#include "host/zodivev/status_view.h"

namespace zodivev {
namespace {

// The whole answer is a few kilobytes per module; a host that sends more,
// or takes longer, is not a host that is well.
constexpr size_t kDocumentMax = 4 << 20;
constexpr int kAnswerMs = 10000;

std::string Sanitized(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (std::isalnum(c) || c == '-' || c == '_') ? char(c) : '_';
  return out;
}

// The site as the relay names it when SITE= is not set: the machine's name
// and the base name of `folder`, the host's working folder (gw01-main).
std::string DefaultSite(const std::string& folder) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) std::strcpy(name, "localhost");
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  base = base.substr(base.find_last_of('/') + 1);
  return Sanitized(name) + "-" + Sanitized(base);
}

// The folder the socket `path` lies in, resolved where it still exists:
// a service's /run/zodivev/<instance>, or the folder of a host run by hand
// (./zodivev.status). What names the site when the host gives no working
// folder, or does not answer.
std::string SocketFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (folder.empty()) folder = "/";
  char real[PATH_MAX];
  return realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
}

// Where the socket is when --socket is not given: in the working directory
// (a host run there), else that of the only service instance running.
std::string DefaultSocket() {
  struct stat st {};
  if (stat(kStatusSocketName, &st) == 0) return kStatusSocketName;
  glob_t found{};
  std::string only;
  if (glob("/run/zodivev/*/zodivev.status", 0, nullptr, &found) == 0 && found.gl_pathc == 1)
    only = found.gl_pathv[0];
  globfree(&found);
  return only.empty() ? kStatusSocketName : only;
}

// Asks the host at `path`. false, with why, when no host answers there.
bool Ask(const std::string& path, std::string* document, std::string* why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *why = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  struct CCloser {
    int fd;
    ~CCloser() { close(fd); }
  } closer{fd};
  // A host whose queue is full makes connect wait; the time-out bounds that.
  timeval limit{kAnswerMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    *why = "no host answers on " + path + ": " + std::strerror(e);
    if (e == ENOENT)
      *why += " (is zodivev run running? give its socket with --socket: <run dir>/" +
              std::string(kStatusSocketName) + ")";
    else if (e == EACCES)
      *why += " (the socket is for the service's user and group)";
    return false;
  }
  const char request[] = "status\n";
  if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) {
    *why = "the host at " + path + " took no request: " + std::strerror(errno);
    return false;
  }
  const int64_t end = NowMs() + kAnswerMs;
  document->clear();
  char chunk[16384];
  while (document->size() < kDocumentMax) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      document->append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR && NowMs() < end) continue;
    *why = "the host at " + path + " gave no whole answer: " + std::strerror(errno);
    return false;
  }
  if (document->empty() || document->back() != '\n') {
    *why = "the host at " + path + " gave no whole answer";
    return false;
  }
  return true;
}

using Form = CStatusOptions::Form;

// The default site of a host that answered: of its working folder, or of
// the socket's folder for a host that does not name it.
std::string DocumentSite(const statusview::CJson& document, const std::string& path) {
  const std::string& workdir = document["host"]["workdir"].text;
  return DefaultSite(workdir.empty() ? SocketFolder(path) : workdir);
}

// One look: prints it and returns the exit code (0 well, 1 not, 2 no host).
// `site` names the metrics' site; empty: the default, of the host's working
// folder.
int Look(const std::string& path, Form form, const std::string& site) {
  std::string text, why;
  if (!Ask(path, &text, &why)) {
    if (form == Form::kPrometheus)
      std::fputs(
          statusview::Prometheus(nullptr, site.empty() ? DefaultSite(SocketFolder(path)) : site)
              .c_str(),
          stdout);
    cmdline::Complain("status: " + why);
    return 2;
  }
  statusview::CJson document;
  std::string error;
  if (!statusview::ParseJson(text, &document, &error)) {
    cmdline::Complain("status: the answer on " + path + " is no status document of schema 1" +
                      (error.empty() ? std::string() : " (" + error + ")"));
    return 2;
  }
  if (form == Form::kJson)
    std::fputs(text.c_str(), stdout);
  else if (form == Form::kPrometheus)
    std::fputs(statusview::Prometheus(&document, site.empty() ? DocumentSite(document, path) : site)
                   .c_str(),
               stdout);
  else
    std::fputs(statusview::Table(document, static_cast<int64_t>(std::time(nullptr))).c_str(),
               stdout);
  std::fflush(stdout);
  return statusview::AllWell(document) ? 0 : 1;
}

}  // namespace

int StatusCommand(const std::vector<std::string>& args) {
  const cmdline::COptionTable<CStatusOptions>& table = StatusOptionTable();
  cmdline::CParsed parsed;
  const int ended = cmdline::ParseCommand("status", args, table.Options(), &parsed);
  if (ended >= 0) return ended;
  if (!parsed.operands.empty())
    return cmdline::BadUsage("status", "takes no operands (got '" + parsed.operands[0] + "')");
  CStatusOptions o;
  if (int rc = table.Apply(cmdline::Running().name, "status", parsed, &o); rc >= 0) return rc;
  if (o.path.empty()) o.path = DefaultSocket();
  if (o.watchSeconds == 0) return Look(o.path, o.form, o.site);
  const bool terminal = isatty(1) != 0 && o.form == Form::kTable;
  for (;;) {
    // A terminal shows the latest look in place; a pipe gets each in turn.
    if (terminal) std::fputs("\x1b[H\x1b[2J", stdout);
    Look(o.path, o.form, o.site);
    std::this_thread::sleep_for(std::chrono::seconds(o.watchSeconds));
  }
}

}  // namespace zodivev
