// SPDX-License-Identifier: Apache-2.0
// The real host with the real module in a scratch folder, for tests that
// break its surroundings: the panel's end of the line read by a thread of its
// own (so the host's writes never block while a test does something else),
// and a host that can be set up before it starts, killed and started again.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/host_fixture.h"
#include "tests/support/support.h"

namespace reliability {

using testsupport::CChild;
using testsupport::NowMs;
using testsupport::CPtyPair;
using testsupport::CScratchDir;

constexpr char kAck = 0x06;

// Polls `done` every 20 ms until it holds or `ms` passed.
inline bool WaitUntil(const std::function<bool()>& done, int ms) {
  int64_t end = NowMs() + ms;
  for (;;) {
    if (done()) return true;
    if (NowMs() >= end) return false;
    usleep(20000);
  }
}

// The panel's end of one pseudo-terminal pair.
class CPanelEnd {
 public:
  CPanelEnd() : pty_(std::make_unique<CPtyPair>()) {
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~CPanelEnd() { Close(); }
  CPanelEnd(const CPanelEnd&) = delete;
  CPanelEnd& operator=(const CPanelEnd&) = delete;

  const std::string& slave() const { return pty_->slavePath(); }
  void Write(const std::string& bytes) const { pty_->Write(bytes); }

  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t Count(char byte) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(received_.begin(), received_.end(), byte));
  }
  // Waits until `n` bytes of value `byte` have come in all.
  bool WaitCount(char byte, size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return static_cast<size_t>(std::count(received_.begin(), received_.end(), byte)) >= n;
    });
  }
  // Waits until nothing has come for `quietMs` (at most `ms`).
  bool WaitQuiet(int quietMs, int ms) {
    return WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return NowMs() - lastByteMs_ >= quietMs;
        },
        ms);
  }
  // The device vanishes: the master and the held slave are closed.
  void Close() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (pty_) pty_->Close();
  }

 private:
  void ReadLoop() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{pty_->master(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) usleep(20000);
        continue;
      }
      ssize_t n = read(pty_->master(), buffer, sizeof buffer);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buffer, static_cast<size_t>(n));
      lastByteMs_ = NowMs();
      changed_.notify_all();
    }
  }

  std::unique_ptr<CPtyPair> pty_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  int64_t lastByteMs_ = 0;
};

// No watchdog, so nothing advances the poll counter and with an interval of
// 1 no poll ENQ goes out: the line carries only what the test provokes.
constexpr char kQuietSettings[] = "[Config]\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n";

struct CHostSetup {
  std::string settings = kQuietSettings;  // ORVALDIX.INI
  bool writeSettings = true;
  bool makeLog = true;
  std::string batch = testsupport::kRecordingBatch;  // ORVALDIX.BAT
  bool writeBatch = true;
  std::string device;  // COM2's device; empty: the panel's pty
  std::vector<std::string> extraArgs;
  std::map<std::string, std::string> env;
  std::vector<std::string> prefix;  // put before the host's command (setpriv ...)
  std::string host, module;         // empty: the built host and module
  // Runs before the first start, with the files above in place.
  std::function<void(class CFaultHost&)> prepare;
};

class CFaultHost {
 public:
  explicit CFaultHost(CHostSetup setup) : setup_(std::move(setup)) {
    panel = std::make_unique<CPanelEnd>();
    if (setup_.writeSettings) dir.Write("ORVALDIX.INI", setup_.settings);
    if (setup_.makeLog) dir.MakeDir("LOG");
    if (setup_.writeBatch) dir.Write("ORVALDIX.BAT", setup_.batch, 0755);
    if (setup_.prepare) setup_.prepare(*this);
    Start();
  }
  ~CFaultHost() {
    if (host) host->Stop();
  }

  // Starts the host (again, after Kill).
  void Start() {
    std::vector<std::string> argv = setup_.prefix;
    std::string device = setup_.device.empty() ? panel->slave() : setup_.device;
    for (const std::string& a :
         {setup_.host.empty() ? testsupport::HostPath() : setup_.host, std::string("run"),
          std::string("--workdir"), dir.path(), std::string("--port-map"), "COM2=" + device})
      argv.push_back(a);
    for (const std::string& a : setup_.extraArgs) argv.push_back(a);
    argv.push_back(setup_.module.empty() ? testsupport::ModulePath() : setup_.module);
    host.reset();
    host = std::make_unique<CChild>(argv, "", setup_.env);
  }

  bool WaitLinkUp(int ms = 60000) {
    return host->WaitForLine("Waiting for incoming data", ms) >= 0;
  }
  bool Alive() { return host != nullptr && host->Wait(0) == -1; }
  // The host's last lines, each cut to 200 characters, for failure messages
  // (a command file may have printed megabytes into the same output).
  std::string Tail(size_t n = 30) {
    std::vector<std::string> lines = host->Lines();
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
      out += lines[i].substr(0, 200) + "\n";
    return out;
  }
  int LinesWith(const std::string& text) {
    int n = 0;
    for (const std::string& line : host->Lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  // Sends `frame` and waits for the one more ACK that it is owed.
  bool Exchange(const std::string& frame, int ms = 60000) {
    size_t before = panel->Count(kAck);
    panel->Write(frame);
    return panel->WaitCount(kAck, before + 1, ms);
  }

  std::vector<std::string> Calls() const {
    return testsupport::CompleteLines(dir.Read("calls.txt"));
  }
  // Waits until the batch file has recorded `n` calls.
  bool WaitCalls(size_t n, int ms = 60000) const {
    return WaitUntil([&] { return Calls().size() >= n; }, ms);
  }

  // Names in LOG/ that end in `ext` (".ALR").
  std::vector<std::string> EventFiles(const std::string& ext) const {
    std::vector<std::string> out;
    for (const std::string& name : dir.List("LOG"))
      if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        out.push_back(name);
    return out;
  }

  CScratchDir dir;
  std::unique_ptr<CPanelEnd> panel;
  std::unique_ptr<CChild> host;

 private:
  CHostSetup setup_;
};

// An alarm telegram of layout 1 whose first field carries `text`.
inline std::string AlarmFrame(const std::string& text) {
  return testsupport::Layout1Frame(0x01, 0x12, text, "Halle 3", "OG Nord");
}

// The key and the text lines of an .ALR file: six lines, the key, the text
// and four zeros. false when the file is not whole.
inline bool ParseAlr(const std::string& content, int* key, std::string* text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t nl; (nl = content.find('\n', begin)) != std::string::npos; begin = nl + 1)
    lines.push_back(content.substr(begin, nl - begin));
  if (begin != content.size() || lines.size() != 6) return false;
  for (size_t i = 2; i < 6; ++i)
    if (lines[i] != "0") return false;
  char* end = nullptr;
  long k = std::strtol(lines[0].c_str(), &end, 10);
  if (lines[0].empty() || *end != '\0') return false;
  *key = static_cast<int>(k);
  *text = lines[1];
  return true;
}

// Batch files that record their pid in pids.txt, killed at the end of the
// test whatever its outcome (each runs in a session of its own, which the
// host's end does not end): the host first, so that it starts no more.
//
// An id read from that file may name another process once the batch file
// that wrote it has ended and been reaped: ids come round again soon on a
// busy machine (32,768 of them by default). So an id is signalled, or waited
// for, only while it names a process in the run's working directory.
class CChildKiller {
 public:
  explicit CChildKiller(CFaultHost* run)
      : run_(run), file_(run->dir.File("pids.txt")), dir_(RealPath(run->dir.path())) {}
  ~CChildKiller() {
    if (run_->host) run_->host->Stop();
    KillAll();
  }
  CChildKiller(const CChildKiller&) = delete;
  CChildKiller& operator=(const CChildKiller&) = delete;

  std::vector<pid_t> Pids() const {
    std::vector<pid_t> pids;
    std::ifstream in(file_);
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
  }
  void KillAll() const {
    for (pid_t pid : Pids())
      if (Ours(pid)) kill(pid, SIGKILL);
  }
  // Kills them and waits until the host has reaped every one.
  void KillAndWaitReaped() const {
    std::vector<pid_t> pids = Pids();
    KillAll();
    for (pid_t pid : pids)
      EXPECT_TRUE(WaitUntil([&] { return Reaped(pid); }, 60000))
          << pid << " left as state " << State(pid);
  }
  // Gone, or its id taken by a process elsewhere; a zombie is not reaped
  // (and no other process can have its id yet).
  bool Reaped(pid_t pid) const {
    char state = State(pid);
    return state == 0 || (state != 'Z' && !Ours(pid));
  }
  // The state letter of a process ('Z' for a zombie), or 0 when it is gone.
  static char State(pid_t pid) {
    std::string text = testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
  }

 private:
  static std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  }
  bool Ours(pid_t pid) const {
    char cwd[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd);
    return n > 0 && std::string(cwd, static_cast<size_t>(n)) == dir_;
  }

  CFaultHost* run_;
  std::string file_;
  std::string dir_;
};

}  // namespace reliability
