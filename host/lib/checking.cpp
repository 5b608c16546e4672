// SPDX-License-Identifier: Apache-2.0
// The checking mode of the host's classes: a module started to be looked at
// reads what a start reads, but holds nothing and writes nothing.
#include "host/lib/checking.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "frame/host/zodivev.h"

namespace zodivev {
namespace {

struct CChecking {
  std::atomic<bool> readOnly{false};
  std::atomic<bool> collect{false};
  std::atomic<bool> hold{false};
  std::mutex lock;
  std::condition_variable changed;
  std::vector<CStatusLine> lines;
  bool asked = false;
  CPortRequest request;
};

// Never destroyed: a module's worker may be held in it until the end.
CChecking& State() {
  static CChecking* state = new CChecking;
  return *state;
}

// Set while TryPort opens: that open is the check's own, never held.
thread_local bool t_trying = false;

}  // namespace

void SetCheckingMode(const CCheckingMode& mode) {
  CChecking& s = State();
  s.readOnly = mode.readOnlyProfiles;
  s.collect = mode.collectStatus;
  s.hold = mode.holdPortOpens;
}

std::vector<CStatusLine> TakeStatusLines() {
  CChecking& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<CStatusLine> taken;
  taken.swap(s.lines);
  return taken;
}

bool WaitForPortRequest(int milliseconds, CPortRequest* request) {
  CChecking& s = State();
  std::unique_lock<std::mutex> guard(s.lock);
  if (!s.changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return s.asked; }))
    return false;
  *request = s.request;
  return true;
}

bool TryPort(const std::string& port, const std::string& mode) {
  std::vector<char> modeText(mode.begin(), mode.end());
  modeText.push_back('\0');
  t_trying = true;
  bool opened = false;
  {
    CCommPort comm(port.c_str(), modeText.data());
    opened = comm.Open(0) != 0;
  }
  t_trying = false;
  return opened;
}

namespace checking {

bool ReadOnlyProfiles() { return State().readOnly; }

bool CollectStatus(const std::string& source, const std::string& shown) {
  CChecking& s = State();
  if (!s.collect) return false;
  std::lock_guard<std::mutex> guard(s.lock);
  s.lines.push_back({source, shown});
  return true;
}

bool TryingPort() { return t_trying; }

void HoldPortOpen(const std::string& port, const std::string& mode) {
  CChecking& s = State();
  if (!s.hold || t_trying) return;
  std::unique_lock<std::mutex> guard(s.lock);
  if (!s.asked) {
    s.asked = true;
    s.request = {port, mode};
    s.changed.notify_all();
  }
  // The caller waits for good, asleep: the check ends the process.
  s.changed.wait(guard, [] { return false; });
}

}  // namespace checking
}  // namespace zodivev
