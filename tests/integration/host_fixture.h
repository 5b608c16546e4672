// SPDX-License-Identifier: Apache-2.0
// The real host with the real module in a scratch folder, a pseudo-terminal
// as its serial line (mapped as COM2), the test acting as the panel.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/nobody.h"
#include "tests/support/support.h"

namespace testsupport {

// A batch file that records each call's arguments, one line per call.
constexpr char kRecordingBatch[] =
    "#!/bin/sh\n"
    "printf '%s|' \"$@\" >> calls.txt\n"
    "echo >> calls.txt\n";

// A count of the module's entry in the host's status document (a member
// such as "frames_not_stored" or "panel_resends"), as `zodivev status
// --json` gives it from the status socket in `dir` (the run directory); -1
// when the host does not answer or has no such count.
inline int64_t StatusCount(const CScratchDir& dir, const std::string& member) {
  CChild status({HostPath(), "status", "--json", "--socket", dir.File("zodivev.status")});
  status.Wait(60000);
  const std::string out = status.Output();
  const std::string key = "\"" + member + "\":";
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + key.size());
}

// Bytes of an event telegram of layout 1 at the default positions: fields
// of 9 bytes at 58, 67 and 76, then ETX and the block check.
inline std::string Layout1Frame(uint8_t type, uint8_t group, const std::string& f1,
                                const std::string& f2, const std::string& f3, uint8_t byte11 = 0) {
  std::string t(87, '\0');
  t[0] = 0x02;
  t[1] = static_cast<char>(t.size() - 2);
  t[4] = 0x03;
  t[9] = 0x11;
  t[10] = static_cast<char>(type);
  t[11] = static_cast<char>(byte11);
  t[12] = static_cast<char>(group);
  t.replace(58, std::min<size_t>(9, f1.size()), f1.substr(0, 9));
  t.replace(67, std::min<size_t>(9, f2.size()), f2.substr(0, 9));
  t.replace(76, std::min<size_t>(9, f3.size()), f3.substr(0, 9));
  t[85] = 0x03;
  uint8_t x = 0;
  for (size_t i = 1; i <= 85; ++i) x ^= static_cast<uint8_t>(t[i]);
  t[86] = static_cast<char>(x);
  return t;
}

constexpr char kTelegram1[] = "02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B";
constexpr char kTelegram2[] =
    "02 1A 18 BE 17 00 01 50 00 00 00 00 00 00 95 00 00 00 FF FF FF 00 00 00 03 93";

struct CHostOptions {
  bool makeLog = true;                     // a LOG folder in the working directory
  std::map<std::string, std::string> env;  // added to the host's environment
  std::string device;                      // COM2's device; empty: this run's pty
  std::vector<std::string> extraArgs;      // more options of zodivev run
  std::vector<std::string> launcher;       // words before the host (prlimit, setpriv, taskset)
  // As the unprivileged user (after `launcher`): the folder and the pty are
  // opened to all, the host and module run from where that user reaches them.
  bool asNobody = false;
};

// The environment that runs a program on faked time: "@2026-03-07 23:59:58"
// starts there, "+0 x100" runs 100 times faster. The library is preloaded
// directly (not through the faketime wrapper) so that the host keeps its pid.
// Under an emulator the library would go into the emulator (this machine's
// program), not into the target's: a test on faked time skips there.
inline bool FakeTimeReachesTheHost() { return testsupport::Emulator().empty(); }

inline std::map<std::string, std::string> FakeTime(const std::string& when) {
  return {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"},
          {"FAKETIME", when},
          {"FAKETIME_DONT_RESET", "1"}};
}

class CHostRun {
 public:
  // Writes `settings` as ORVALDIX.INI (unless empty), a LOG folder and the
  // recording batch file, and starts the host with COM2 on the pty.
  explicit CHostRun(const std::string& settings, const CHostOptions& options = {}) {
    if (!settings.empty()) dir.Write("ORVALDIX.INI", settings);
    if (options.makeLog) dir.MakeDir("LOG");
    dir.Write("ORVALDIX.BAT", kRecordingBatch, 0755);
    std::vector<std::string> argv = options.launcher;
    std::map<std::string, std::string> env = options.env;
    std::string hostPath = HostPath(), modulePath = ModulePath();
    if (options.asNobody) {
      for (const std::string& a : AsNobody()) argv.push_back(a);
      for (const auto& [name, value] : NobodyEnvironment()) env.emplace(name, value);
      hostPath = NobodyReachable(hostPath);
      modulePath = NobodyReachable(modulePath);
      chmod(dir.path().c_str(), 0777);
      // The event files go into LOG: an event that cannot be stored is
      // not acknowledged and not handed on.
      chmod(dir.File("LOG").c_str(), 0777);
      chmod(pty.slavePath().c_str(), 0666);
    }
    std::string device = options.device.empty() ? pty.slavePath() : options.device;
    for (const std::string& a : {hostPath, std::string("run"), std::string("--workdir"), dir.path(),
                                 std::string("--port-map"), "COM2=" + device})
      argv.push_back(a);
    for (const std::string& a : options.extraArgs) argv.push_back(a);
    argv.push_back(modulePath);
    host = std::make_unique<CChild>(argv, "", env);
  }
  ~CHostRun() { host->Stop(); }

  // Waits until the link is up ("Waiting for incoming data...").
  bool WaitLinkUp(int ms = 60000) {
    return host->WaitForLine("Waiting for incoming data", ms) >= 0;
  }

  std::vector<std::string> Calls() { return testsupport::CompleteLines(dir.Read("calls.txt")); }

  CScratchDir dir;
  CPtyPair pty;
  std::unique_ptr<CChild> host;
};

}  // namespace testsupport
