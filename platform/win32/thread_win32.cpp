// SPDX-License-Identifier: Apache-2.0
// Worker threads with the required 128 KiB stack, sleeping and the event.
#include <windows.h>
// After <windows.h>, which it needs: timeBeginPeriod.
#include <mmsystem.h>
// <windows.h> makes CreateEvent a macro for CreateEventA; the platform's own
// CreateEvent is a function of that name.
#undef CreateEvent

#include <atomic>
#include <ctime>
#include <new>

#include "platform/platform.h"

namespace platform {

namespace {
struct ThreadStart {
  void (*entry)(void*);
  void* argument;
};

DWORD WINAPI ThreadMain(LPVOID raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.entry(start.argument);
  return 0;
}
}  // namespace

bool StartThread(void (*entry)(void*), void* argument) {
  auto* start = new (std::nothrow) ThreadStart{entry, argument};
  if (start == nullptr) return false;
  DWORD id = 0;
  // The size is the stack's reservation, not just its first commit, so that
  // a worker really has 128 KiB and not the program's default of 1 MiB.
  HANDLE thread = ::CreateThread(nullptr, kWorkerStackSize, ThreadMain, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  // Nobody waits for a worker: the handle goes, the thread runs on.
  ::CloseHandle(thread);
  return true;
}

void SleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  ::Sleep(static_cast<DWORD>(milliseconds));
}

namespace {

// Windows 10 (1803) and later have waitable timers that keep their due time
// to well under a millisecond; the older ones (and Wine) round it up to the
// timer period, 15.6 ms unless someone asks for less.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// This thread's timer for SleepUntil, made on first use and closed when the
// thread ends (the workers never end, but a thread that a caller starts for
// one event does).
struct CThreadTimer {
  HANDLE handle = nullptr;
  bool precise = false;
  ~CThreadTimer() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};
thread_local CThreadTimer threadTimer;

HANDLE ThreadTimer() {
  if (threadTimer.handle != nullptr) return threadTimer.handle;
  threadTimer.handle = ::CreateWaitableTimerExW(
      nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  threadTimer.precise = threadTimer.handle != nullptr;
  if (threadTimer.handle == nullptr)
    threadTimer.handle = ::CreateWaitableTimerW(nullptr, TRUE, nullptr);
  return threadTimer.handle;
}

int64_t CounterFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? static_cast<int64_t>(f.QuadPart) : 1;
  }();
  return frequency;
}

}  // namespace

// From the system's clock, not time(): the 32-bit build's time_t ends in
// January 2038.
int64_t UnixSeconds() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t kTicksPerSecond = 10000000;        // of 100 ns
  constexpr uint64_t kEpochTicks = 116444736000000000;  // 1601 to 1970
  return static_cast<int64_t>((ticks - kEpochTicks) / kTicksPerSecond);
}

int64_t MonotonicNs() {
  LARGE_INTEGER c{};
  ::QueryPerformanceCounter(&c);
  const int64_t f = CounterFrequency();
  // In two steps, so that the count times 10^9 never overflows.
  return (c.QuadPart / f) * 1000000000LL + (c.QuadPart % f) * 1000000000LL / f;
}

void SleepUntil(int64_t deadlineNs) {
  HANDLE timer = ThreadTimer();
  for (;;) {
    const int64_t left = deadlineNs - MonotonicNs();
    if (left <= 0) return;
    if (timer == nullptr) {
      // No timer to be had: whole milliseconds, rounded up.
      ::Sleep(static_cast<DWORD>((left + 999999) / 1000000));
      continue;
    }
    // Relative due time in 100 ns units (negative), rounded up; a timer that
    // fires a little early is waited on again for the rest.
    LARGE_INTEGER due{};
    due.QuadPart = -((left + 99) / 100);
    if (!::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
      ::Sleep(static_cast<DWORD>((left + 999999) / 1000000));
      continue;
    }
    ::WaitForSingleObject(timer, INFINITE);
  }
}

void SetLeastTimerSlack() {
  if (ThreadTimer() != nullptr && threadTimer.precise) return;
  // Without a high-resolution timer the finest the system offers is its
  // timer period at 1 ms, for the whole process (asked for once).
  static std::atomic<bool> asked{false};
  if (!asked.exchange(true)) ::timeBeginPeriod(1);
}

// The event is the system's own event object; the pointer is its handle.
struct Event;

Event* CreateEvent() {
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);  // manual reset, not signalled
  return reinterpret_cast<Event*>(event);
}

void WaitForEvent(Event* event) {
  if (event == nullptr) {
    // Without an event object the wait still never ends, and never spins.
    for (;;) ::Sleep(INFINITE);
  }
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(event), INFINITE);
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

}  // namespace platform
