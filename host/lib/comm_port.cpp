// SPDX-License-Identifier: Apache-2.0
// CCommPort: what a port does about its device, the same on every system.
// An open waits for a device that may still come and refuses one that never
// will; a device that vanishes is reopened; a read hands out a burst read
// ahead; the port's course is kept for the service manager. The system's
// primitives are behind comm_port_system.h.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/host/zodivev.h"
#include "host/lib/checking.h"
#include "host/lib/clock.h"
#include "host/lib/comm_port_system.h"
#include "host/lib/deadline.h"
#include "host/lib/line_trace.h"
#include "host/lib/port_map.h"
#include "host/lib/port_watch.h"
#include "host/lib/realtime.h"
#include "host/lib/serial_mode.h"
#include "host/lib/status_lines.h"

namespace {

using zodivev::CDeadline;
using zodivev::NowMs;
using zodivev::commport::CDevice;
using zodivev::commport::CStep;
using zodivev::commport::kReadAheadBytes;

// A vanished device is tried again at most this often, so that an unplugged
// adapter costs a few system calls a second and no more.
constexpr int kReopenIntervalMs = 200;
// How long a read waits, at most, before it tries a gone device again.
constexpr int64_t kGoneWaitMs = 1000;
// A device that is not there yet at Open (an adapter enumerated after the
// service started), in use or not permitted is tried this often, so that it
// is opened well within a second of the fault going away.
constexpr int kOpenRetryMs = 200;
// While an open keeps failing for one fault, its words are found afresh this
// often: the holder of a busy device may change.
constexpr int64_t kReasonRefreshMs = 5000;
// Read time-out before SetTimeOut is called; the plug-in asks for the same.
constexpr int kDefaultTimeoutMs = 10;


// A reason without its hint, for the short line of the service manager.
std::string WithoutHint(const std::string& reason) {
  size_t hint = reason.find(" (");
  return hint == std::string::npos ? reason : reason.substr(0, hint);
}

// A step cut short is tried again while the read's time lasts; else the
// read gives up.
CStep::Kind AgainWhileTime(const CStep& step, const CDeadline& deadline) {
  return step.kind == CStep::kAgain && !deadline.Passed() ? CStep::kAgain : CStep::kQuiet;
}

// Each return of a read is a pass of the caller's loop: the sign that it is
// alive.
struct CProgressOnReturn {
  zodivev::portwatch::CPortCourse* course;
  ~CProgressOnReturn() { course->Progress(); }
};

// Which port stands for which device. Two ports on one device would each
// wait for ever for the other to let go of it (both are the host's own), and
// a line carries one panel to one module: the second is refused before it
// opens anything, a fault that no waiting mends.
struct CClaim {
  const void* owner;
  std::string module, port, device, identity;
};
std::mutex g_claimLock;
std::vector<CClaim>& Claims() {
  static auto* claims = new std::vector<CClaim>;  // never destroyed: ports outlive main
  return *claims;
}

// Claims `device` for `owner`; "" when that is done, else what refuses it.
std::string ClaimDevice(const CClaim& wanted) {
  std::lock_guard<std::mutex> guard(g_claimLock);
  for (const CClaim& c : Claims()) {
    if (c.owner == wanted.owner || c.identity != wanted.identity) continue;
    auto label = [](const CClaim& k) {
      return (k.module.empty() ? std::string("a module") : "module " + k.module) + "'s port " +
             k.port + (k.device == k.identity ? "" : " (" + k.device + ")");
    };
    return label(c) + " and " + label(wanted) + " are one device, " + c.identity +
           ": a line carries one panel to one module, and each would wait for ever for the "
           "other; map each module's port to a device of its own (--port-map NAME=DEVICE)";
  }
  Claims().push_back(wanted);
  return "";
}

void Unclaim(const void* owner) {
  std::lock_guard<std::mutex> guard(g_claimLock);
  std::erase_if(Claims(), [&](const CClaim& c) { return c.owner == owner; });
}

}  // namespace

using zodivev::CSerialMode;
using zodivev::MinReadTimeoutMs;
using zodivev::ParseSerialMode;
using zodivev::TrimBlanks;

struct CCommPort::State {
  std::string name;      // the port name as the plug-in gave it
  std::string module;    // base name of the module that made the port, "" when unknown
  std::string modeText;  // the mode text as given
  CSerialMode mode;
  bool modeOk = false;
  std::string modeError;
  std::string device;  // the path opened; a symlink stays a symlink, resolved on each open

  // A status line of the host's on this port (nothing for none).
  void Say(const std::string& text) const {
    if (!text.empty()) zodivev::PrintPortStatus(module, name, text.c_str());
  }

  // Guards everything below. Held for writes and for the short steps of a
  // read, never while a read waits for bytes.
  std::mutex lock;
  CDevice* line = nullptr;
  bool open = false;     // Open succeeded: the port is wanted, also while the device is gone
  bool gone = false;     // the device vanished and is being reopened
  bool waiting = false;  // the reader waits on `line`: only it may close it then
  bool lost = false;     // a writer saw the device vanish while the reader waited
  int lostFault = 0;
  int64_t lastAttemptMs = 0;
  int timeoutMs = kDefaultTimeoutMs;
  bool ptyNoted = false;
  // How the port fares, for the service manager.
  std::unique_ptr<zodivev::portwatch::CPortCourse> course;
  // Bytes read from the device that no Read has handed out yet, in order:
  // [aheadAt, aheadEnd) of `ahead`. Kept when the device vanishes, since they
  // came before it went.
  char ahead[kReadAheadBytes];
  int aheadAt = 0;
  int aheadEnd = 0;
  // Holds a real-time reader to the line's rate (its own lock).
  zodivev::realtime::CFloodGuard flood;

  // A pseudo-terminal's number is handed to the next new terminal once its
  // master closes (a login session, another program's line), so a vanished
  // pty is reopened only through a symlink that was made anew since (as
  // panel-sim --pty makes one), never through its old number or a stale link.
  bool isPty = false;
  std::string link;  // LinkIdentity of `device` when last opened

  // Hands out up to `count` bytes read ahead; how many (0 when none are).
  int TakeAhead(char* out, int count);
  // Read without the flood guard.
  int ReadSome(char* buffer, int count);
  // Lock held: the device to wait on, reopened first when it went; nullptr
  // when there is none. *note: the status line to print.
  CDevice* BeginWait(std::string* note);
  // Waits a while for a gone device's reopen, as long as the deadline
  // allows; false when there is no reopen to wait for.
  bool AwaitReopen(const CDeadline& deadline);
  // What a read does once its wait ended as `waited`, lock held: the bytes
  // handed out (*got) and kDone, kAgain to wait again, or else give up.
  CStep::Kind AfterWait(const CStep& waited, const CDeadline& deadline, char* buffer, int count,
                        int* got, std::string* note);

  // Says why the port is not opened; a module's open that fails for good
  // is recorded as the port's fault. 0, for Open to return.
  int Refuse(const std::string& text, bool tryingOnce);
  // Opens `path`, waiting while the fault may mend (not when only trying
  // once); false when it is not open.
  bool OpenWaiting(const std::string& path, const std::string& shown, bool tryingOnce);
  // One try to open `path` (lock taken): 0, or the fault.
  int OpenOnce(const std::string& path);
  // Notes what the open device is, for a later reopen.
  void Opened(CDevice* newLine, bool pty);
  // Whether a reopen may be tried now (see isPty).
  bool MayReopen() const;

  // The device vanished: close it and start reopening. Lock held, and only
  // when no reader waits on the device. Returns the status line to print
  // once the lock is released.
  std::string MarkGone(int fault);
  // A writer saw the device vanish: close it now, or let the waiting reader
  // do it (closing a descriptor under another thread's poll could hand its
  // number to a new file).
  std::string Vanished(int fault);
  // One reopen attempt when the device is gone and the last attempt is long
  // enough ago. Lock held. Returns the status line to print.
  std::string TryReopen();
  // The line said when the port first opens a pseudo-terminal.
  std::string PtyNote(const std::string& shown);
};

int CCommPort::State::TakeAhead(char* out, int count) {
  const int n = std::min(count, aheadEnd - aheadAt);
  if (n <= 0) return 0;
  std::memcpy(out, ahead + aheadAt, static_cast<size_t>(n));
  aheadAt += n;
  if (aheadAt == aheadEnd) aheadAt = aheadEnd = 0;
  return n;
}

int CCommPort::State::OpenOnce(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock);
  device = path;
  int fault = 0;
  bool pty = false;
  CDevice* newLine = zodivev::commport::OpenDevice(path, mode, timeoutMs, &fault, &pty);
  if (newLine == nullptr) return fault;
  Opened(newLine, pty);
  open = true;
  return 0;
}

void CCommPort::State::Opened(CDevice* newLine, bool pty) {
  line = newLine;
  gone = false;
  isPty = pty;
  link = zodivev::commport::LinkIdentity(device);
  // A pseudo-terminal's bytes come as fast as its writer writes them.
  flood.SetLine(mode, pty);
}

bool CCommPort::State::MayReopen() const {
  if (!isPty) return true;
  if (link.empty()) return false;
  const std::string now = zodivev::commport::LinkIdentity(device);
  return !now.empty() && now != link;
}

std::string CCommPort::State::MarkGone(int fault) {
  zodivev::commport::CloseDevice(line);
  line = nullptr;
  gone = true;
  lost = false;
  lastAttemptMs = NowMs();
  course->Waiting(zodivev::commport::GoneWaiting(device, fault));
  std::string text = zodivev::commport::GoneText(name, device, fault);
  if (!isPty) {
    text += zodivev::commport::ReopenText(kReopenIntervalMs);
  } else if (!link.empty()) {
    text +=
        "it is a pseudo-terminal, so it is reopened only when the link " + device + " is made anew";
  } else {
    text +=
        "it is a pseudo-terminal, whose number soon names another terminal, so it is not "
        "reopened (map the port to a link, such as panel-sim --pty makes, to have it come "
        "back)";
  }
  return text;
}

std::string CCommPort::State::Vanished(int fault) {
  if (waiting) {
    lost = true;
    lostFault = fault;
    return "";
  }
  return MarkGone(fault);
}

std::string CCommPort::State::TryReopen() {
  if (!gone || line != nullptr) return "";
  int64_t now = NowMs();
  if (now - lastAttemptMs < kReopenIntervalMs) return "";
  lastAttemptMs = now;
  if (!MayReopen()) return "";
  int fault = 0;
  bool pty = false;
  CDevice* newLine = zodivev::commport::OpenDevice(device, mode, timeoutMs, &fault, &pty);
  if (newLine == nullptr) return "";
  Opened(newLine, pty);
  course->Opened();
  return zodivev::commport::BackText(name, device);
}

std::string CCommPort::State::PtyNote(const std::string& shown) {
  std::lock_guard<std::mutex> guard(lock);
  if (!isPty || ptyNoted) return "";
  ptyNoted = true;
  std::string text = "port " + shown + " (" + device + ") is a pseudo-terminal";
  if (mode.parity != 'N' || mode.dataBits != 8)
    text += ": parity and data bits do not apply there, it carries 8 data bits without parity";
  return text;
}

CCommPort::CCommPort(const char* port, char* mode) : state_(new State) {
  state_->name = TrimBlanks(port != nullptr ? port : "");
  state_->modeText = mode != nullptr ? mode : "";
  state_->modeOk = ParseSerialMode(state_->modeText, &state_->mode, &state_->modeError);
  if (state_->modeOk) {
    state_->timeoutMs = std::max(kDefaultTimeoutMs, MinReadTimeoutMs(state_->mode));
    state_->flood.SetMode(state_->mode);
  }
  // The module that makes the port is the one that calls here.
  state_->module = zodivev::portwatch::ModuleOfAddress(__builtin_return_address(0));
  state_->course = std::make_unique<zodivev::portwatch::CPortCourse>(state_->module, state_->name);
}

CCommPort::~CCommPort() {
  Unclaim(state_);
  if (state_->line != nullptr) zodivev::commport::CloseDevice(state_->line);
  delete state_;
}

int CCommPort::Open(int) {
  State* s = state_;
  // Checking a module's start: what it asks for is all that is wanted.
  zodivev::checking::HoldPortOpen(s->name, s->modeText);
  // TryPort tries once and says why; a module's open waits out what may
  // mend and fails only on what never does.
  const bool tryingOnce = zodivev::checking::TryingPort();
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->open) return 1;
  }
  const std::string shown = s->name.empty() ? std::string("(no name)") : s->name;
  if (!s->modeOk)
    return s->Refuse(zodivev::ModeRefusedText(shown, s->modeText, s->modeError), tryingOnce);
  std::string device, error;
  if (!zodivev::ResolvePort(s->name, &device, &error))
    return s->Refuse(zodivev::UnmappedPortText(shown, error), tryingOnce);
  s->course->Tally().Device(device);
  if (!tryingOnce) {
    const std::string shared =
        ClaimDevice({s, s->module, shown, device, zodivev::commport::DeviceIdentity(device)});
    if (!shared.empty()) return s->Refuse(shared, tryingOnce);
  }
  if (!s->OpenWaiting(device, shown, tryingOnce)) return 0;
  s->Say(s->PtyNote(shown));
  return 1;
}

int CCommPort::State::Refuse(const std::string& text, bool tryingOnce) {
  Say(text);
  if (!tryingOnce) {
    course->Tally().Failed(text);
    zodivev::portwatch::FatalOpen(text);
  }
  return 0;
}

bool CCommPort::State::OpenWaiting(const std::string& path, const std::string& shown,
                                   bool tryingOnce) {
  const std::string pathShown = zodivev::commport::ShownDevice(path);
  const int64_t started = NowMs();
  std::string lastSaid;  // the fault last said while waiting
  std::string reason;
  int reasonFault = 0;
  int64_t reasonAt = 0;
  for (;;) {
    const int fault = OpenOnce(path);
    course->Progress();
    if (fault == 0) break;
    // Finding a busy device's holders scans /proc: once per fault, and
    // again only now and then while it lasts (the holder may change).
    if (fault != reasonFault || NowMs() - reasonAt >= kReasonRefreshMs) {
      reason = zodivev::commport::OpenFaultText(fault, path);
      reasonFault = fault;
      reasonAt = NowMs();
    }
    std::string text = "cannot open " + pathShown + " for " + shown + ": " + reason;
    if (zodivev::commport::NoSuchDevice(fault) && zodivev::portmap::ComNumber(name) > 0 &&
        !zodivev::portmap::IsMapped(name))
      text += zodivev::commport::MapHint(name);
    if (tryingOnce) {
      Say(text);
      return false;
    }
    if (!zodivev::commport::MendsWithTime(fault)) return Refuse(text, tryingOnce) != 0;
    // Said once, and again only when the reason changes (the adapter came,
    // but its device is not permitted).
    if (text != lastSaid) {
      Say(text + "; waiting for it");
      course->Waiting(pathShown + ": " + WithoutHint(reason));
      lastSaid = text;
    }
    CDeadline::In(kOpenRetryMs).SleepOut();
  }
  course->Opened();
  if (!lastSaid.empty()) {
    Say("port " + shown + ": " + pathShown + " is open, after " +
           std::to_string((NowMs() - started + 500) / 1000) + " s of waiting");
  }
  return true;
}

int CCommPort::SetTimeOut(int milliseconds) {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (milliseconds == 0) {
    // No wait at all: a read takes only what has come already. The device
    // keeps its time-outs (0 there would mean "for ever" on Windows); a
    // read's wait is bounded by its own deadline, which has passed at once.
    state_->timeoutMs = 0;
    return 1;
  }
  int floor = state_->modeOk ? MinReadTimeoutMs(state_->mode) : 1;
  state_->timeoutMs = std::max(milliseconds, floor);
  if (state_->line != nullptr) zodivev::commport::SetReadTimeout(state_->line, state_->timeoutMs);
  return 1;
}

int CCommPort::Read(char* buffer, int count, int) {
  State* s = state_;
  zodivev::realtime::OnPortUse(s->module);
  if (buffer == nullptr || count <= 0 || !zodivev::realtime::ThreadIsRealtime())
    return s->ReadSome(buffer, count);
  // A real-time reader never waits for a CPU, so nothing but its reads
  // bounds its work: a flood of bytes (a pseudo-terminal, a faulty driver)
  // would hold its CPU for as long as it lasts.
  const int n = s->ReadSome(buffer, s->flood.Admit(count));
  if (n > 0) s->flood.Spend(n);
  return n;
}

// Bytes read ahead first; else a wait for the device, again while the
// time-out lasts when it had nothing to give after all. Whatever ends it
// without bytes, the rest of the time-out is waited out, so that the
// caller's loop never spins.
int CCommPort::State::ReadSome(char* buffer, int count) {
  CProgressOnReturn progress{course.get()};
  CDeadline deadline = CDeadline::In(0);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (buffer != nullptr && count > 0) {
      if (int n = TakeAhead(buffer, count); n > 0) return n;
    }
    deadline = CDeadline::In(timeoutMs);
    course->WaitsFor(timeoutMs);
  }
  if (buffer == nullptr || count <= 0) {
    deadline.SleepOut();
    return 0;
  }
  std::string note;
  for (;;) {
    CDevice* waitOn;
    {
      std::lock_guard<std::mutex> guard(lock);
      waitOn = BeginWait(&note);
    }
    Say(note);
    note.clear();
    if (waitOn == nullptr) {
      // Not open, or gone: wait out the time-out below, or until a reopen.
      if (!AwaitReopen(deadline)) break;
      continue;
    }
    const CStep waited = zodivev::commport::WaitForBytes(waitOn, deadline);
    int got = 0;
    CStep::Kind next;
    {
      std::lock_guard<std::mutex> guard(lock);
      next = AfterWait(waited, deadline, buffer, count, &got, &note);
    }
    if (next == CStep::kDone) return got;
    if (next == CStep::kGone) {
      Say(note);
      note.clear();
      continue;
    }
    if (next != CStep::kAgain) break;
  }
  Say(note);
  deadline.SleepOut();
  return 0;
}

// A read may wait long on a silent line (until the panel's next poll): a
// gone device is tried again within it as often as a read of its own would
// (a second), not only once the read's time-out is over.
bool CCommPort::State::AwaitReopen(const CDeadline& deadline) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!open || !gone || (isPty && link.empty())) return false;
  }
  const int64_t left = deadline.LeftMs();
  if (left <= 0) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, kGoneWaitMs)));
  return !deadline.Passed();
}

CDevice* CCommPort::State::BeginWait(std::string* note) {
  if (line == nullptr) *note = TryReopen();
  waiting = line != nullptr;
  return line;
}

CStep::Kind CCommPort::State::AfterWait(const CStep& waited, const CDeadline& deadline,
                                        char* buffer, int count, int* got, std::string* note) {
  waiting = false;
  if (lost) {
    *note = MarkGone(lostFault);
    return CStep::kGone;
  }
  if (waited.kind == CStep::kGone) {
    *note = MarkGone(waited.fault);
    return CStep::kGone;
  }
  if (waited.kind != CStep::kDone) return AgainWhileTime(waited, deadline);
  // The whole burst at once, into the read-ahead; a caller that asks for as
  // much or more gets it directly.
  const bool direct = count >= kReadAheadBytes;
  char* into = direct ? buffer : ahead;
  const CStep took = zodivev::commport::TakeBytes(line, into, direct ? count : kReadAheadBytes);
  if (took.kind == CStep::kGone) {
    *note = MarkGone(took.fault);
    return CStep::kGone;
  }
  if (took.kind != CStep::kDone) return AgainWhileTime(took, deadline);
  course->BytesRead(took.bytes, timeoutMs > 0);
  // Under the port's lock, so that the trace has this port's reads and
  // writes in the order they happened.
  zodivev::linetrace::Burst(module, zodivev::linetrace::Direction::kFromPanel, into,
                            static_cast<size_t>(took.bytes));
  if (direct) {
    *got = took.bytes;
  } else {
    aheadAt = 0;
    aheadEnd = took.bytes;
    *got = TakeAhead(buffer, count);
  }
  return CStep::kDone;
}

int CCommPort::Write(char* data, int count, int) {
  if (data == nullptr || count <= 0) return 0;
  State* s = state_;
  zodivev::realtime::OnPortUse(s->module);
  std::string notes[2];
  int sent = 0;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->line == nullptr) notes[0] = s->TryReopen();
    if (s->line != nullptr && !s->lost) {
      const CStep wrote = zodivev::commport::WriteBytes(s->line, data, count);
      sent = wrote.bytes;
      if (wrote.kind == CStep::kGone) notes[1] = s->Vanished(wrote.fault);
      zodivev::linetrace::Burst(s->module, zodivev::linetrace::Direction::kToPanel, data,
                                static_cast<size_t>(sent));
    }
  }
  s->course->BytesWritten(data, count, sent);
  for (const std::string& note : notes) s->Say(note);
  return sent;
}
