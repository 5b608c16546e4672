// SPDX-License-Identifier: Apache-2.0
// The host's status socket and zodivev status against the real host with
// the real module: two modules on two pseudo-terminals driven by panel-sim,
// a device that comes late, one the host may not open, and clients that
// misbehave while the links carry frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/zodivev/status_view.h"
#include "tests/support/support.h"

namespace {

using testsupport::AskStatusSocket;
using testsupport::CChild;
using testsupport::ConnectUnixSocket;
using testsupport::CScratchDir;
using testsupport::NowMs;
using testsupport::ReadToEnd;
using testsupport::WaitUntil;
using zodivev::statusview::CJson;

// No watchdog and no ENQ of the plug-in's own: the bytes on the line are the
// panel's frames and ENQs and the plug-in's answers.
std::string Settings(const std::string& port) {
  return "[Config]\nPort=" + port + "\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n";
}

constexpr char kGoodBatch[] = "#!/bin/sh\necho \"$@\" >> calls.txt\n";
constexpr char kFailingBatch[] = "#!/bin/sh\necho \"$@\" >> calls.txt\nexit 3\n";

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

CJson Parsed(const std::string& text) {
  CJson doc;
  std::string error;
  EXPECT_TRUE(zodivev::statusview::ParseJson(text, &doc, &error)) << error << "\n" << text;
  return doc;
}

// The entry of `module` in the document (a null value when there is none).
const CJson& ModuleOf(const CJson& doc, const std::string& module) {
  static const CJson none;
  for (const CJson& m : doc["modules"].items)
    if (m["module"].text == module) return m;
  return none;
}

struct CStatusRun {
  int exitCode = -1;
  std::string output;
};

CStatusRun Status(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::HostPath(), "status"};
  argv.insert(argv.end(), args.begin(), args.end());
  CChild child(argv);
  CStatusRun r;
  r.exitCode = ExitCode(child.Wait(60000));
  r.output = child.Output();
  return r;
}

// A panel: panel-sim with a pseudo-terminal at `link`.
std::unique_ptr<CChild> Panel(const std::string& link, const std::vector<std::string>& more) {
  std::vector<std::string> argv{testsupport::PanelSimPath(), "--pty", link};
  argv.insert(argv.end(), more.begin(), more.end());
  return std::make_unique<CChild>(argv);
}

// A site of one or two copies of the module in a scratch folder; module i
// reads port COM(2+i), mapped to the link its panel makes.
struct CSite {
  explicit CSite(const std::vector<std::string>& modules,
                 const std::vector<std::string>& batches = {}) {
    dir.MakeDir("LOG");
    for (size_t i = 0; i < modules.size(); ++i) {
      const std::string port = "COM" + std::to_string(2 + i);
      dir.Write(modules[i] + ".INI", Settings(port));
      dir.Write(modules[i] + ".BAT", i < batches.size() ? batches[i] : kGoodBatch, 0755);
      // A copy of the module under its own name: its own settings and batch.
      const std::string file = dir.File(modules[i] + ".so");
      EXPECT_EQ(std::system(("cp '" + testsupport::ModulePath() + "' '" + file + "'").c_str()), 0);
      files.push_back(file);
      links.push_back(dir.File("line" + std::to_string(i)));
      maps.push_back(port + "=" + links.back());
    }
  }

  std::unique_ptr<CChild> Host(const std::vector<std::string>& extra = {},
                               const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& a :
         {testsupport::HostPath(), std::string("run"), std::string("--workdir"), dir.path()})
      argv.push_back(a);
    for (const std::string& m : maps) {
      argv.push_back("--port-map");
      argv.push_back(m);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), files.begin(), files.end());
    return std::make_unique<CChild>(argv);
  }

  std::string Socket() const { return dir.File("zodivev.status"); }

  CScratchDir dir;
  std::vector<std::string> files, links, maps;
};

std::string Script(int events) {
  std::string s;
  for (int i = 0; i < events; ++i)
    s += "1 1 " + std::to_string(10 + i) + " FIRE|ZONE|" + std::to_string(i) + "\n";
  return s;
}

// The number the document gives under `path` ("port.bytes_read") for
// `module`, -1 when there is no document.
int64_t Number(const std::string& socket, const std::string& module,
               const std::vector<std::string>& path) {
  const std::string text = AskStatusSocket(socket);
  if (text.empty()) return -1;
  CJson doc;
  std::string error;
  if (!zodivev::statusview::ParseJson(text, &doc, &error)) return -1;
  const CJson* v = &ModuleOf(doc, module);
  for (const std::string& key : path) v = &(*v)[key];
  return v->number;
}

std::string Text(const std::string& socket, const std::string& module,
                 const std::vector<std::string>& path) {
  CJson doc;
  std::string error;
  if (!zodivev::statusview::ParseJson(AskStatusSocket(socket), &doc, &error)) return "";
  const CJson* v = &ModuleOf(doc, module);
  for (const std::string& key : path) v = &(*v)[key];
  return v->text;
}

// Prometheus' own parser (python3-prometheus-client) on `text`: one line
// "name{label=value,...} value" per sample, labels sorted, or the parser's
// complaint.
std::string ParsedByPrometheus(const CScratchDir& dir, const std::string& text) {
  dir.Write("metrics.prom", text);
  // Debian's python3, whose package holds the parser.
  CChild parser({"/usr/bin/python3",
                 std::string(ORVALDIX_SOURCE_DIR) + "/tests/integration/parse_metrics.py",
                 dir.File("metrics.prom")});
  const int status = parser.Wait(60000);
  std::string out = parser.Output();
  if (ExitCode(status) != 0) return "parser failed: " + out;
  return out;
}

// The site a host's metrics carry by default, as the relay names a site
// whose SITE= is unset: this machine's name and `folder`'s base name, every
// byte that is no letter, digit, _ or - made _.
std::string DefaultSite(const std::string& folder) {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::string site = std::string(name) + "-" + folder.substr(folder.find_last_of('/') + 1);
  for (char& c : site)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return site;
}

// promtool's own check of the text format and its naming rules: empty when
// it finds nothing, else what it says.
std::string PromtoolComplaints(const CScratchDir& dir, const std::string& text) {
  dir.Write("promtool.prom", text);
  CChild check(
      {"/bin/sh", "-c", "/usr/bin/promtool check metrics < \"$0\"", dir.File("promtool.prom")});
  const int status = check.Wait(60000);
  return ExitCode(status) == 0 ? "" : "promtool: " + check.Output();
}

// ---- The counts after a script of events ------------------------------------

TEST(StatusSocket, TwoModulesOnTwoLinesCountTheirEventsBytesAndHandOffs) {
  CSite site({"ALPHA", "BETA"}, {kGoodBatch, kFailingBatch});
  site.dir.Write("a.txt", Script(3));
  site.dir.Write("b.txt", Script(2));
  // Written before the panels start: they read their scripts at once.
  // Each stays on after its script, so that its line stays up.
  auto panelA = Panel(site.links[0], {"--script", site.dir.File("a.txt"), "--enq-every", "1",
                                      "--exit-after", "3600"});
  auto panelB = Panel(site.links[1], {"--script", site.dir.File("b.txt"), "--enq-every", "1",
                                      "--exit-after", "3600"});
  ASSERT_TRUE(WaitUntil([&] {
    struct stat st {};
    return lstat(site.links[0].c_str(), &st) == 0 && lstat(site.links[1].c_str(), &st) == 0;
  }));
  auto host = site.Host();
  const std::string socket = site.Socket();

  // Each event is acknowledged, and BETA's batch file fails each time.
  ASSERT_TRUE(WaitUntil([&] {
    return Number(socket, "ALPHA", {"frames_acked"}) == 3 &&
           Number(socket, "BETA", {"frames_acked"}) == 2 &&
           Number(socket, "BETA", {"handoffs", "failed"}) == 2;
  })) << AskStatusSocket(socket)
      << host->Output();

  const std::string text = AskStatusSocket(socket);
  const CJson doc = Parsed(text);
  EXPECT_EQ(doc["schema"].number, 1);
  EXPECT_EQ(doc["host"]["pid"].number, host->pid());
  EXPECT_EQ(doc["host"]["workdir"].text, site.dir.path());
  int64_t started = 0, now = 0;
  EXPECT_TRUE(zodivev::statusview::ParseIsoTime(doc["host"]["started"].text, &started)) << text;
  EXPECT_TRUE(zodivev::statusview::ParseIsoTime(doc["host"]["now"].text, &now)) << text;
  EXPECT_LE(started, now);
  struct {
    const char* module;
    const char* port;
    size_t line;
    int64_t events;
    int64_t failed;
  } rows[] = {{"ALPHA", "COM2", 0, 3, 0}, {"BETA", "COM3", 1, 2, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.module);
    const CJson& m = ModuleOf(doc, r.module);
    EXPECT_EQ(m["file"].text, site.dir.File(std::string(r.module) + ".so"));
    EXPECT_EQ(m["port"]["name"].text, r.port);
    EXPECT_EQ(m["port"]["device"].text, site.links[r.line]);
    EXPECT_EQ(m["port"]["state"].text, "open");
    EXPECT_TRUE(m["port"]["reason"].IsNull());
    EXPECT_EQ(m["port"]["reopens"].number, 0);
    // At least the frames (87 bytes each) came in, and ACKs and the
    // start-up telegrams went out.
    EXPECT_GE(m["port"]["bytes_read"].number, 87 * r.events);
    EXPECT_GE(m["port"]["bytes_written"].number, r.events);
    EXPECT_FALSE(m["port"]["last_read"].IsNull());
    EXPECT_FALSE(m["port"]["last_written"].IsNull());
    EXPECT_TRUE(m["polling"].boolean);
    EXPECT_EQ(m["silent_after_s"].number, 30);
    EXPECT_EQ(m["frames_acked"].number, r.events);
    EXPECT_EQ(m["handoffs"]["started"].number, r.events);
    EXPECT_EQ(m["handoffs"]["failed"].number, r.failed);
    EXPECT_EQ(m["handoffs"]["killed"].number, 0);
    EXPECT_EQ(m["dropped"]["status"].number, 0);
    EXPECT_EQ(m["dropped"]["trace"].number, 0);
    EXPECT_FALSE(m["status"]["line"].text.empty());
    // Every ACK timed, none before the link's 20 ms pause was over.
    EXPECT_EQ(m["frames_not_stored"].number, 0);
    EXPECT_EQ(m["panel_resends"].number, 0);
    EXPECT_EQ(m["frame_ack"]["count"].number, r.events);
    EXPECT_GE(m["frame_ack"]["sum_us"].number, 20000 * r.events);
  }
  // A real JSON parser takes the document as it is.
  site.dir.Write("doc.json", text);
  CChild check({"/usr/bin/python3", "-c", "import json,sys; json.load(open(sys.argv[1]))",
                site.dir.File("doc.json")});
  EXPECT_EQ(ExitCode(check.Wait(60000)), 0) << check.Output();

  // The table: a row per module; every port open and polled: exit code 0.
  const CStatusRun table = Status({"--socket", socket});
  EXPECT_EQ(table.exitCode, 0) << table.output;
  EXPECT_NE(table.output.find("MODULE"), std::string::npos) << table.output;
  for (const char* row : {"ALPHA", "BETA"}) {
    const std::vector<std::string> lines = testsupport::CompleteLines(table.output);
    bool found = false;
    for (const std::string& l : lines) {
      if (l.rfind(row, 0) != 0) continue;
      found = true;
      EXPECT_NE(l.find("open"), std::string::npos) << l;
      EXPECT_NE(l.find("polling"), std::string::npos) << l;
    }
    EXPECT_TRUE(found) << row << " in\n" << table.output;
  }

  // --json gives the document as it came.
  const CStatusRun json = Status({"--json", "--socket", socket});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(Parsed(json.output)["schema"].number, 1) << json.output;

  // Prometheus' own parser reads the metrics.
  const CStatusRun prom = Status({"--prometheus", "--socket", socket});
  EXPECT_EQ(prom.exitCode, 0) << prom.output;
  const std::string samples = ParsedByPrometheus(site.dir, prom.output);
  // Every series carries the site (by default of the host's working
  // folder), so that two hosts' files in one textfile folder never clash.
  const std::string at = "site=" + DefaultSite(site.dir.path());
  for (const std::string& sample :
       {"zodivev_up{" + at + "} 1.0",
        "zodivev_frames_acked_total{module=ALPHA,port=COM2," + at + "} 3.0",
        "zodivev_frames_acked_total{module=BETA,port=COM3," + at + "} 2.0",
        "zodivev_handoffs_failed_total{module=BETA,port=COM3," + at + "} 2.0",
        "zodivev_handoffs_started_total{module=ALPHA,port=COM2," + at + "} 3.0",
        "zodivev_port_open{module=ALPHA,port=COM2," + at + "} 1.0",
        "zodivev_port_state{module=BETA,port=COM3," + at + ",state=open} 1.0",
        "zodivev_port_state{module=BETA,port=COM3," + at + ",state=waiting} 0.0",
        "zodivev_panel_polling{module=ALPHA,port=COM2," + at + "} 1.0",
        "zodivev_frame_ack_seconds_count{module=ALPHA,port=COM2," + at + "} 3.0",
        "zodivev_frame_ack_seconds_bucket{le=+Inf,module=BETA,port=COM3," + at + "} 2.0",
        "zodivev_frames_not_stored_total{module=ALPHA,port=COM2," + at + "} 0.0",
        "zodivev_panel_resends_total{module=BETA,port=COM3," + at + "} 0.0",
        std::string("family zodivev_frame_ack_seconds histogram"),
        std::string("family zodivev_acks_late counter"),
        std::string("family zodivev_port_read_bytes counter"),
        std::string("family zodivev_port_open gauge"),
        std::string("family zodivev_port_last_read_timestamp_seconds gauge")}) {
    EXPECT_NE(samples.find(sample + "\n"), std::string::npos) << sample << " in\n" << samples;
  }
  for (const std::string& line : testsupport::CompleteLines(prom.output)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(line.find("{" + at.substr(0, 5) + "\"" + at.substr(5) + "\""), std::string::npos)
        << line;
  }
  EXPECT_EQ(PromtoolComplaints(site.dir, prom.output), "");
  // --site names it for a site whose relay has SITE= set.
  const CStatusRun named = Status({"--prometheus", "--site", "hall-7", "--socket", socket});
  EXPECT_NE(named.output.find("zodivev_up{site=\"hall-7\"} 1\n"), std::string::npos)
      << named.output;
  // Every frame of each script was acknowledged.
  panelA->Stop(2);
  panelB->Stop(2);
  EXPECT_GE(panelA->WaitForLine("3 frames sent, 3 ACKs received, 0 ACK time-outs", 60000), 0)
      << panelA->Output();
  EXPECT_GE(panelB->WaitForLine("2 frames sent, 2 ACKs received, 0 ACK time-outs", 60000), 0)
      << panelB->Output();
}

// ---- The port's state ----------------------------------------------------------

TEST(StatusSocket, AMissingDeviceIsWaitingWithItsReasonUntilItComes) {
  CSite site({"ORVALDIX"});
  auto host = site.Host();
  const std::string socket = site.Socket();
  ASSERT_TRUE(WaitUntil([&] {
    return Text(socket, "ORVALDIX", {"port", "state"}) == "waiting";
  })) << AskStatusSocket(socket)
      << host->Output();
  const CJson waiting = Parsed(AskStatusSocket(socket));
  const CJson& port = ModuleOf(waiting, "ORVALDIX")["port"];
  EXPECT_NE(port["reason"].text.find("no such device"), std::string::npos) << port["reason"].text;
  EXPECT_FALSE(port["since"].IsNull());
  EXPECT_FALSE(ModuleOf(waiting, "ORVALDIX")["polling"].boolean);
  const CStatusRun table = Status({"--socket", socket});
  EXPECT_EQ(table.exitCode, 1) << table.output;
  EXPECT_NE(table.output.find("waiting"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("no such device"), std::string::npos) << table.output;

  // The device comes: open, and polled once the panel speaks.
  auto panel = Panel(site.links[0], {"--enq-every", "1"});
  ASSERT_TRUE(WaitUntil([&] {
    return Status({"--socket", socket}).exitCode == 0;
  })) << AskStatusSocket(socket)
      << host->Output();
  const CJson open = Parsed(AskStatusSocket(socket));
  EXPECT_EQ(ModuleOf(open, "ORVALDIX")["port"]["state"].text, "open");
  EXPECT_TRUE(ModuleOf(open, "ORVALDIX")["port"]["reason"].IsNull());
  EXPECT_EQ(ModuleOf(open, "ORVALDIX")["port"]["reopens"].number, 0);

  // It goes, and comes back through a new link: one reopen.
  panel->Stop();
  ASSERT_TRUE(WaitUntil([&] {
    return Text(socket, "ORVALDIX", {"port", "state"}) == "waiting";
  })) << AskStatusSocket(socket);
  panel = Panel(site.links[0], {"--enq-every", "1"});
  ASSERT_TRUE(WaitUntil([&] {
    return Text(socket, "ORVALDIX", {"port", "state"}) == "open" &&
           Number(socket, "ORVALDIX", {"port", "reopens"}) == 1;
  })) << AskStatusSocket(socket)
      << host->Output();
}

TEST(StatusSocket, APortTheHostMayNotOpenIsWaitingAndSaysWhy) {
  if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv";
  CSite site({"ORVALDIX"});
  chmod(site.dir.path().c_str(), 0777);
  chmod(site.dir.File("LOG").c_str(), 0777);
  chmod(site.dir.File("ORVALDIX.INI").c_str(), 0666);
  testsupport::CPtyPair line;
  // The line, closed to the host's user (root's own, mode 0600).
  ASSERT_EQ(symlink(line.slavePath().c_str(), site.links[0].c_str()), 0);
  ASSERT_EQ(chmod(line.slavePath().c_str(), 0600), 0);
  line.HoldSlave();
  auto host = site.Host({}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  const std::string socket = site.Socket();
  ASSERT_TRUE(WaitUntil([&] {
    return Text(socket, "ORVALDIX", {"port", "reason"}).find("permission denied") !=
           std::string::npos;
  })) << AskStatusSocket(socket)
      << host->Output();
  EXPECT_EQ(Text(socket, "ORVALDIX", {"port", "state"}), "waiting");
  EXPECT_EQ(Status({"--socket", socket}).exitCode, 1);
  // The socket is the host's user's and group's alone.
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, 65534u);

  // Permitted: it opens.
  ASSERT_EQ(chmod(line.slavePath().c_str(), 0666), 0);
  ASSERT_TRUE(WaitUntil([&] {
    return Text(socket, "ORVALDIX", {"port", "state"}) == "open";
  })) << AskStatusSocket(socket)
      << host->Output();
}

// ---- Clients that misbehave -------------------------------------------------------

TEST(StatusSocket, ClientsThatStallFloodOrNeverReadNeverHoldUpTheLinks) {
  CSite site({"ALPHA", "BETA"});
  // Frames for as long as the test runs, on both lines.
  site.dir.Write("s.txt", Script(1));
  std::vector<std::unique_ptr<CChild>> panels;
  for (const std::string& link : site.links)
    panels.push_back(Panel(link, {"--script", site.dir.File("s.txt"), "--count", "0", "--rate",
                                  "20", "--quiet", "--ack-timeout", "1000"}));
  ASSERT_TRUE(WaitUntil([&] {
    struct stat st {};
    return lstat(site.links[0].c_str(), &st) == 0 && lstat(site.links[1].c_str(), &st) == 0;
  }));
  auto host = site.Host();
  const std::string socket = site.Socket();
  ASSERT_TRUE(WaitUntil([&] {
    return Number(socket, "ALPHA", {"frames_acked"}) > 5 &&
           Number(socket, "BETA", {"frames_acked"}) > 5;
  })) << AskStatusSocket(socket)
      << host->Output();

  // One that connects and never reads nor sends; one that sends 1 MiB and
  // reads nothing; 200 at once that send their request and read late.
  const int silent = ConnectUnixSocket(socket, false);
  ASSERT_GE(silent, 0);
  std::atomic<bool> floodDone{false};
  std::thread flood([&] {
    int fd = ConnectUnixSocket(socket, false);
    std::string mib(1 << 20, 'x');
    size_t sent = 0;
    while (fd >= 0 && sent < mib.size()) {
      ssize_t n = send(fd, mib.data() + sent, mib.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the host closed it: enough taken
      sent += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    floodDone = true;
  });
  // 200 at once, each as a client should ask (a connect that finds the
  // host's queue full waits in the kernel, not in the host).
  std::atomic<int> answered{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 200; ++i)
    crowd.emplace_back([&] {
      const std::string doc = AskStatusSocket(socket);
      if (!doc.empty() && doc.back() == '\n') ++answered;
    });
  const int64_t acked = Number(socket, "ALPHA", {"frames_acked"});
  // The links go on meanwhile, and a client that asks as it should is
  // answered.
  EXPECT_TRUE(WaitUntil([&] {
    return Number(socket, "ALPHA", {"frames_acked"}) > acked + 20 &&
           Number(socket, "BETA", {"frames_acked"}) > acked + 20;
  })) << AskStatusSocket(socket);
  for (std::thread& t : crowd) t.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_TRUE(WaitUntil([&] { return floodDone.load(); }));
  flood.join();
  close(silent);

  // Every frame sent was acknowledged: no ACK time-out on either line.
  for (auto& p : panels) {
    p->Stop(2);
    EXPECT_GE(p->WaitForLine(" 0 ACK time-outs", 60000), 0) << p->Output();
  }
}

// ---- The socket file -----------------------------------------------------------

TEST(StatusSocket, AStaleSocketIsReplacedALiveOneRefusedAndEmptyTurnsItOff) {
  CSite site({"ORVALDIX"});
  const std::string path = site.Socket();
  {
    // A dead host's socket: bound, never removed.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  auto panel = Panel(site.links[0], {"--enq-every", "1"});
  auto host = site.Host();
  ASSERT_TRUE(WaitUntil([&] { return !AskStatusSocket(path).empty(); })) << host->Output();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());

  // A second host on the same folder is refused and the first serves on.
  auto second = site.Host();
  EXPECT_EQ(ExitCode(second->Wait(60000)), 2);
  EXPECT_NE(second->Output().find("another zodivev serves the status socket " + path),
            std::string::npos)
      << second->Output();
  EXPECT_FALSE(AskStatusSocket(path).empty());

  // The host removes its socket at its end.
  EXPECT_EQ(ExitCode(host->Stop()), 0);
  EXPECT_NE(stat(path.c_str(), &st), 0);

  // --status-socket '' serves none; a path of its own is served there.
  auto none = site.Host({"--status-socket", ""});
  ASSERT_GE(none->WaitForLine("running 1 module", 60000), 0) << none->Output();
  EXPECT_NE(stat(path.c_str(), &st), 0);
  none->Stop();
  const std::string elsewhere = site.dir.File("elsewhere.sock");
  auto moved = site.Host({"--status-socket", elsewhere});
  EXPECT_TRUE(WaitUntil([&] { return !AskStatusSocket(elsewhere).empty(); })) << moved->Output();
}

TEST(StatusSocket, NoHostThereIsExitCodeTwoAndPrometheusSaysDown) {
  CScratchDir dir;
  // A service's socket lies in /run/zodivev/<instance>: with no host to
  // name its working folder, the socket's folder names the site.
  dir.MakeDir("hall.a");
  const std::string inHall = dir.File("hall.a/zodivev.status");
  const std::string down = "zodivev_up{site=\"" + DefaultSite(dir.File("hall_a")) + "\"} 0\n";
  struct {
    const char* legend;
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"the table", {"--socket", dir.File("none")}, "no host answers on"},
      {"JSON", {"--json", "--socket", dir.File("none")}, "no host answers on"},
      {"metrics, the site of the socket's folder", {"--prometheus", "--socket", inHall}, down},
      {"metrics, of a folder gone (the service stopped)",
       {"--prometheus", "--socket", dir.File("hall.a/gone/zodivev.status")},
       "zodivev_up{site=\"" + DefaultSite("gone") + "\"} 0\n"},
      {"metrics, the site given",
       {"--prometheus", "--site", "hall-7", "--socket", inHall},
       "zodivev_up{site=\"hall-7\"} 0\n"},
      {"a site no topic may carry",
       {"--prometheus", "--site", "hall 7"},
       "--site takes a site name"},
      {"a site too long", {"--site", std::string(65, 'a')}, "--site takes a site name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    const CStatusRun r = Status(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
  }
  const CStatusRun r = Status({"--prometheus", "--socket", inHall});
  const std::string metrics = r.output.substr(0, r.output.find("zodivev: "));
  EXPECT_EQ(PromtoolComplaints(dir, metrics), "");
}

}  // namespace
