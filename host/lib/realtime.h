// SPDX-License-Identifier: Apache-2.0
// Real-time priority for the threads that keep a module's line timing, and
// the flood guard that keeps such a thread from starving the machine. The
// program turns it on with EnableRealtime; the port class uses the rest.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "frame/host/host_api.h"
#include "host/lib/serial_mode.h"

namespace zodivev {

// ---- For the program ---------------------------------------------------------
//
// zodivev run --realtime[=PRIORITY]: the threads that keep a module's line
// timing (those that read or write its port: the receive thread and the
// watchdog) run under SCHED_FIFO at PRIORITY from their first use of the
// port, so that a busy machine no longer delays the ACK. Every other thread
// and every child process runs at normal priority.

// 10: below the kernel's own real-time threads (threaded interrupt
// handlers run at 50, its per-CPU watchdog and migration threads at 99), so
// that a device's interrupts, the serial line's among them, are still served
// first; above a normal thread, which is all the link needs.
constexpr int kDefaultRealtimePriority = 10;
constexpr int kLeastRealtimePriority = 1;
constexpr int kMostRealtimePriority = 99;  // SCHED_FIFO's range on Linux

// Tries PRIORITY once, on a thread of its own. true: from now on each
// thread is raised at its first use of a port. false, with why it cannot be
// had in `why` (no CAP_SYS_NICE and RLIMIT_RTPRIO below it, a container, a
// system-call filter, a platform without it): every thread then stays at
// normal priority. Call once, from the main thread, before the modules start.
ZODIVEV_API bool EnableRealtime(int priority, std::string* why);

// ---- Inside the host library -------------------------------------------------

namespace realtime {

// Called at the start of every Read and Write of a module's port, on the
// caller's thread. With real-time priority enabled, the first call on a
// thread raises that thread to it: the module's receive thread (it reads the
// port) and its watchdog (it writes the wake-up telegrams), and no other
// thread of the host or the module. A refusal is said once per process, by
// a status line naming `module`; the thread then goes on at normal priority.
void OnPortUse(const std::string& module);

// Whether the calling thread was raised by OnPortUse.
bool ThreadIsRealtime();

// The time a flood guard keeps: production's is the monotonic clock and a
// real sleep; a test's moves only when the guard sleeps.
class ZODIVEV_API CGuardClock {
 public:
  virtual ~CGuardClock() = default;
  virtual int64_t NowNs() = 0;
  virtual void SleepNs(int64_t ns) = 0;
};

// Bytes handed to a real-time reader, no faster than twice what its line
// can carry once a burst of kBurstBytes is spent. A frame stream at the
// line's full rate, however its bytes are bunched, is never held; a faulty
// driver or a writer that pours bytes into the port makes the reader sleep
// between its reads instead of holding its CPU for as long as the bytes
// come. What the line carries: the Mode's character rate, the rate the
// device was set to; a pseudo-terminal has no rate (its bytes come as fast
// as its writer writes them, a frame at once), and counts as a line of
// kPtyBaud or of the Mode's rate when that is faster. Any thread; the
// reader sleeps outside every lock.
class ZODIVEV_API CFloodGuard {
 public:
  // Four frames of the longest kind: what may wait in the driver after the
  // reader was held up, handed out at once.
  static constexpr int kBurstBytes = 1024;
  // The least sleep once the budget is spent: the reader then wakes at most
  // a thousand times a second, each time for a few bytes of work.
  static constexpr int kLeastPauseMs = 1;
  // A pseudo-terminal's bound: the fastest rate a panel's line runs at.
  // Twice it (23,040 bytes a second) is well above what a panel that waits
  // for each ACK can send at once through a pseudo-terminal (its longest
  // frame, 257 bytes, at most once per 20 ms ACK pause: 12,850 a second),
  // and a reader held to it takes a few per cent of a CPU.
  static constexpr long kPtyBaud = 115200;

  // `clock`: nullptr for the monotonic clock and real sleeps.
  explicit CFloodGuard(CGuardClock* clock = nullptr) : clock_(clock) {}

  // The line, before its device is open (as a real line of the Mode).
  void SetMode(const CSerialMode& mode) { SetLine(mode, false); }
  // The line as its device turned out: `pty` for a pseudo-terminal.
  void SetLine(const CSerialMode& mode, bool pty);
  // Sleeps while the budget holds less than one byte; then how many of
  // `wanted` bytes (at least 1) may be handed out now.
  int Admit(int wanted);
  // `n` bytes were handed out.
  void Spend(int n);
  // How often Admit slept: each is a read that the guard held back.
  uint64_t Holds();
  // The rate the guard allows once the burst is spent, bytes a second (0:
  // no limit, before SetMode).
  double BytesPerSecond();

 private:
  void Refill(int64_t nowNs);
  int64_t NowNs();

  CGuardClock* clock_;
  std::mutex lock_;
  double bytesPerNs_ = 0;  // 0 until SetMode: no limit
  double budget_ = kBurstBytes;
  int64_t lastNs_ = 0;
  uint64_t holds_ = 0;
};

}  // namespace realtime
}  // namespace zodivev
