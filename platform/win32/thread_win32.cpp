// Worker threads with the original's stack size, sleeping and the event.
#include <windows.h>
// <windows.h> makes CreateEvent a macro for CreateEventA; the platform's own
// CreateEvent is a function of that name.
#undef CreateEvent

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

void SignalEvent(Event* event) {
  if (event != nullptr) ::SetEvent(reinterpret_cast<HANDLE>(event));
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

}  // namespace platform
