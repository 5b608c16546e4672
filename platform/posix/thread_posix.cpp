// SPDX-License-Identifier: Apache-2.0
// Worker threads with the required 128 KiB stack, sleeping and the event.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "platform/posix/eintr.h"

namespace platform {

namespace {
struct ThreadStart {
  void (*entry)(void*);
  void* argument;
};

void* ThreadMain(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.entry(start.argument);
  return nullptr;
}
}  // namespace

bool StartThread(void (*entry)(void*), void* argument) {
  auto* start = new (std::nothrow) ThreadStart{entry, argument};
  if (start == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A worker starts at normal priority whoever starts it; the host raises
  // the ones that keep the line's timing itself.
  sched_param normal{};
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  pthread_attr_setschedparam(&attr, &normal);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

void SleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // Resume after a signal so that the pause is never cut short.
  RetryOnEintr([&] { return nanosleep(&left, &left); });
}

int64_t UnixSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void SleepUntil(int64_t deadlineNs) {
  if (deadlineNs <= 0) return;
  timespec deadline{static_cast<time_t>(deadlineNs / 1000000000LL),
                    static_cast<long>(deadlineNs % 1000000000LL)};
  // After a signal the same absolute deadline is slept to again.
  // clock_nanosleep returns its error instead of setting errno: set here,
  // for RetryOnEintr.
  RetryOnEintr([&] {
    errno = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    return errno == 0 ? 0 : -1;
  });
}

void SetLeastTimerSlack() {
  // The kernel lets a timer of a normal thread fire up to the slack (50 us
  // by default) late, to batch wake-ups; 0 would restore the default, so 1.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

struct Event {
  std::mutex mutex;
  std::condition_variable signalled_cv;
  bool signalled = false;
};

Event* CreateEvent() { return new (std::nothrow) Event; }

void WaitForEvent(Event* event) {
  if (event == nullptr) {
    // Without an event object the wait still never ends, and never spins.
    for (;;) SleepMs(3600 * 1000);
  }
  std::unique_lock<std::mutex> lock(event->mutex);
  event->signalled_cv.wait(lock, [event] { return event->signalled; });
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

}  // namespace platform
