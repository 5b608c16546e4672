// SPDX-License-Identifier: Apache-2.0
// A module's pipe on a Win32 named pipe, \\.\pipe\<module>, one per
// module, open to its owner only and to local clients only: the listening
// end and a client's connection.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "frame/host/zodivev.h"
#include "host/lib/clock.h"
#include "host/lib/deadline.h"
#include "host/lib/pipe_system.h"
#include "host/lib/status_lines.h"
#include "platform/win32/win32_error.h"

// The service's one pipe instance while a client is connected to it.
struct zodivev::pipe::CConnection {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // A byte taken by WaitForBytes, ahead of the pipe's own: the system has no
  // wait for bytes that leaves them there.
  bool held = false;
  char heldByte = 0;

  ~CConnection() {
    if (event != nullptr) CloseHandle(event);
  }
};

namespace {

using zodivev::CDeadline;

constexpr DWORD kBufferBytes = 4096;

// One overlapped read or write on `h`, waiting at most `ms`: the bytes moved,
// or -1 on failure (the client gone) and 0 after the time. An operation cut
// short by the time is cancelled before this returns, so `buffer` is free.
int TransferFor(HANDLE h, HANDLE event, bool write, void* buffer, DWORD size, DWORD ms) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  DWORD moved = 0;
  BOOL done =
      write ? WriteFile(h, buffer, size, &moved, &ov) : ReadFile(h, buffer, size, &moved, &ov);
  if (!done && GetLastError() == ERROR_IO_PENDING) {
    bool late = WaitForSingleObject(event, ms) != WAIT_OBJECT_0;
    if (late) CancelIoEx(h, &ov);
    done = GetOverlappedResult(h, &ov, &moved, TRUE);
    if (!done && GetLastError() == ERROR_OPERATION_ABORTED) return 0;
  }
  if (!done) return GetLastError() == ERROR_MORE_DATA ? static_cast<int>(moved) : -1;
  return static_cast<int>(moved);
}

// "D:P(A;;GA;;;<user>)": full access for the user the host runs as, nobody
// else, nothing inherited.
bool OwnerOnly(SECURITY_ATTRIBUTES* attributes, std::string* error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *error = "cannot read the host's user: " + platform::Win32Message(GetLastError());
    return false;
  }
  char buffer[256];
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0;
  CloseHandle(token);
  char* sid = nullptr;
  if (!ok || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    *error = "cannot read the host's user: " + platform::Win32Message(GetLastError());
    return false;
  }
  std::string sddl = std::string("D:P(A;;GA;;;") + sid + ")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    *error = "cannot make the pipe's access rights: " + platform::Win32Message(GetLastError());
    return false;
  }
  attributes->nLength = sizeof *attributes;
  attributes->lpSecurityDescriptor = descriptor;  // kept for the life of the process
  attributes->bInheritHandle = FALSE;
  return true;
}

}  // namespace

namespace zodivev {
namespace pipe {

// The instance stays the service's, for the next client.
void EndConnection(CConnection* connection) {
  DisconnectNamedPipe(connection->handle);
  connection->held = false;
}

bool WaitForBytes(CConnection* connection, int ms) {
  if (connection->held) return true;
  if (TransferFor(connection->handle, connection->event, false, &connection->heldByte, 1,
                  static_cast<DWORD>(ms)) <= 0)
    return false;
  connection->held = true;
  return true;
}

int PeekBytes(CConnection* connection, char* into, size_t size) {
  if (size == 0) return 0;
  size_t at = 0;
  if (connection->held) into[at++] = connection->heldByte;
  DWORD available = 0, peeked = 0;
  if (at < size && PeekNamedPipe(connection->handle, into + at, static_cast<DWORD>(size - at),
                                 &peeked, &available, nullptr))
    at += peeked;
  return static_cast<int>(at);
}

int TakeBytes(CConnection* connection, char* into, size_t size) {
  size_t at = 0;
  if (size > 0 && connection->held) {
    into[at++] = connection->heldByte;
    connection->held = false;
  }
  if (at == size) return static_cast<int>(at);
  int got = TransferFor(connection->handle, connection->event, false, into + at,
                        static_cast<DWORD>(size - at), kSilenceMs);
  if (got <= 0) return at > 0 ? static_cast<int>(at) : got;
  return static_cast<int>(at) + got;
}

int SendSome(CConnection* connection, const char* data, size_t size, const CDeadline& deadline) {
  if (deadline.Passed()) return -1;
  int n = TransferFor(connection->handle, connection->event, true, const_cast<char*>(data),
                      static_cast<DWORD>(size), static_cast<DWORD>(deadline.LeftMs()));
  return n <= 0 ? -1 : n;
}

CDrain DrainSome(CConnection* connection, const CDeadline& deadline) {
  connection->held = false;
  char discard[kBufferBytes];
  int n = TransferFor(connection->handle, connection->event, false, discard, sizeof discard,
                      static_cast<DWORD>(deadline.LeftMs()));
  if (n < 0) return CDrain::kGone;  // broken pipe: the client is gone
  if (n == 0 && deadline.Passed()) return CDrain::kOver;
  return CDrain::kMore;
}

}  // namespace pipe
}  // namespace zodivev

namespace zodivev {
namespace pipe {

struct CEndpoint {
  HANDLE instance = INVALID_HANDLE_VALUE;
  CConnection connection;  // on `instance`, while a client is there
  HANDLE connectEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Signalled by WakeEndpoint, so that a WaitForClient blocked in another
  // thread wakes up.
  HANDLE closeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

CEndpoint* OpenEndpoint(const std::string& path, std::string* error) {
  auto* endpoint = new CEndpoint;
  auto fail = [&](const std::string& why) -> CEndpoint* {
    *error = why;
    CloseEndpoint(endpoint);
    return nullptr;
  };
  if (endpoint->connectEvent == nullptr || endpoint->closeEvent == nullptr ||
      endpoint->connection.event == nullptr)
    return fail("cannot make the pipe " + path + ": " + platform::Win32Message(GetLastError()));
  static SECURITY_ATTRIBUTES attributes{};
  static std::once_flag made;
  static bool madeOk = false;
  static std::string madeError;
  std::call_once(made, [] { madeOk = OwnerOnly(&attributes, &madeError); });
  if (!madeOk) return fail(madeError);
  // The first instance of the name: a second host on the same module fails
  // here instead of serving half of the clients.
  HANDLE h = CreateNamedPipeA(
      path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferBytes,
      kBufferBytes, 0, &attributes);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)
      return fail("another zodivev serves " + path + "; stop it first");
    return fail("cannot make the pipe " + path + ": " + platform::Win32Message(code));
  }
  endpoint->instance = h;
  return endpoint;
}

void WakeEndpoint(CEndpoint* endpoint) {
  if (endpoint->closeEvent != nullptr) SetEvent(endpoint->closeEvent);
}

void CloseEndpoint(CEndpoint* endpoint) {
  if (endpoint->instance != INVALID_HANDLE_VALUE) CloseHandle(endpoint->instance);
  if (endpoint->connectEvent != nullptr) CloseHandle(endpoint->connectEvent);
  if (endpoint->closeEvent != nullptr) CloseHandle(endpoint->closeEvent);
  delete endpoint;
}

CConnection* WaitForClient(CEndpoint* endpoint, const std::atomic<bool>& closed,
                           std::string* failure) {
  HANDLE instance = endpoint->instance;
  OVERLAPPED ov{};
  ov.hEvent = endpoint->connectEvent;
  ResetEvent(ov.hEvent);
  bool connected = ConnectNamedPipe(instance, &ov) != 0;
  DWORD code = connected ? ERROR_SUCCESS : GetLastError();
  // A client that came between two calls is connected already.
  if (code == ERROR_PIPE_CONNECTED) connected = true;
  if (!connected && code == ERROR_IO_PENDING) {
    HANDLE events[2] = {ov.hEvent, endpoint->closeEvent};
    DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) CancelIoEx(instance, &ov);
    DWORD ignored = 0;
    connected = GetOverlappedResult(instance, &ov, &ignored, TRUE) != 0;
    code = connected ? ERROR_SUCCESS : GetLastError();
    if (which != WAIT_OBJECT_0) {
      if (connected) DisconnectNamedPipe(instance);
      return nullptr;
    }
  }
  if (closed.load()) {
    if (connected) DisconnectNamedPipe(instance);
    return nullptr;
  }
  if (!connected) {
    // A client that left before it was taken leaves the instance to reset.
    DisconnectNamedPipe(instance);
    if (code != ERROR_NO_DATA) *failure = platform::Win32Message(code);
    return nullptr;
  }
  endpoint->connection.handle = instance;
  return &endpoint->connection;
}

}  // namespace pipe
}  // namespace zodivev
