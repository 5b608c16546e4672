// SPDX-License-Identifier: Apache-2.0
// CPipeService and CNamedPipe on a Win32 named pipe, \\.\pipe\<module>, one
// per module, open to its owner only and to local clients only.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "frame/host/zodivev.h"
#include "host/lib/clock.h"
#include "host/lib/pipe_limits.h"
#include "host/lib/status_lines.h"
#include "platform/win32/win32_error.h"

namespace {

using zodivev::pipe::kRequestMax;
using zodivev::pipe::kSilenceMs;
using zodivev::pipe::kWriteWaitMs;

constexpr DWORD kBufferBytes = 4096;

using zodivev::NowMs;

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

// ---- CNamedPipe --------------------------------------------------------------

struct CNamedPipe::State {
  HANDLE handle = INVALID_HANDLE_VALUE;  // the service's pipe instance
  bool connected = false;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

CNamedPipe::CNamedPipe() : state_(new State) {}

CNamedPipe::~CNamedPipe() {
  Disconnect();
  if (state_->event != nullptr) CloseHandle(state_->event);
  delete state_;
}

int CNamedPipe::IsConnected() { return state_->connected ? 1 : 0; }

int CNamedPipe::ReadString(char* buffer, int) {
  if (buffer == nullptr) return 0;
  buffer[0] = 0;
  if (!state_->connected) return 0;
  HANDLE h = state_->handle;
  size_t length = 0;
  int taken = 0;
  bool lineEnd = false;
  while (length < kRequestMax && !lineEnd) {
    // One byte with the silence limit, then what else is there up to the
    // line end: nothing past the request is taken from the pipe.
    char c = 0;
    if (TransferFor(h, state_->event, false, &c, 1, kSilenceMs) <= 0) break;
    ++taken;
    if (c == '\n' || c == '\0') {
      lineEnd = true;
      break;
    }
    buffer[length++] = c;
    char chunk[kRequestMax];
    DWORD available = 0, peeked = 0;
    DWORD room = static_cast<DWORD>(kRequestMax - length);
    if (room == 0 || !PeekNamedPipe(h, chunk, room, &peeked, &available, nullptr) || peeked == 0)
      continue;
    DWORD take = peeked;
    for (DWORD i = 0; i < peeked; ++i) {
      if (chunk[i] == '\n' || chunk[i] == '\0') {
        take = i + 1;
        lineEnd = true;
        break;
      }
    }
    int got = TransferFor(h, state_->event, false, chunk, take, kSilenceMs);
    if (got <= 0) break;
    taken += got;
    // Fewer bytes than peeked: the line end is still in the pipe.
    if (static_cast<DWORD>(got) < take) lineEnd = false;
    size_t text = static_cast<size_t>(got) - (lineEnd ? 1 : 0);
    std::memcpy(buffer + length, chunk, text);
    length += text;
  }
  if (lineEnd && length > 0 && buffer[length - 1] == '\r') --length;
  buffer[length] = 0;
  return taken;
}

int CNamedPipe::WriteString(char* text) {
  if (!state_->connected || text == nullptr) return -1;
  size_t size = std::strlen(text);
  size_t sent = 0;
  int64_t end = NowMs() + kWriteWaitMs;
  while (sent < size) {
    int64_t left = end - NowMs();
    if (left <= 0) return -1;
    int n = TransferFor(state_->handle, state_->event, true, text + sent,
                        static_cast<DWORD>(size - sent), static_cast<DWORD>(left));
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<int>(sent);
}

int CNamedPipe::Disconnect() {
  if (!state_->connected) return 0;
  // The instance stays the service's, for the next client.
  DisconnectNamedPipe(state_->handle);
  state_->connected = false;
  return 1;
}

// ---- CPipeService --------------------------------------------------------------

struct CPipeService::State {
  std::string path;
  HANDLE instance = INVALID_HANDLE_VALUE;
  HANDLE connectEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Signalled by Close, so that a WaitForConn blocked in another thread
  // wakes up.
  HANDLE closeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> closed{false};
  std::mutex closeLock;
  bool connectFailing = false;
};

CPipeService::CPipeService(const char* moduleName, const char* socketPath)
    : CHostService(moduleName), state_(new State) {
  state_->path = socketPath != nullptr ? socketPath : "";
}

CPipeService::~CPipeService() {
  Close();
  pipe_.Disconnect();
  if (state_->instance != INVALID_HANDLE_VALUE) CloseHandle(state_->instance);
  if (state_->connectEvent != nullptr) CloseHandle(state_->connectEvent);
  if (state_->closeEvent != nullptr) CloseHandle(state_->closeEvent);
  delete state_;
}

CNamedPipe* CPipeService::Pipe() { return &pipe_; }

bool CPipeService::Listen(std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  State& s = *state_;
  if (s.instance != INVALID_HANDLE_VALUE) return true;
  if (s.connectEvent == nullptr || s.closeEvent == nullptr || pipe_.state_->event == nullptr) {
    *error = "cannot make the pipe " + s.path + ": " + platform::Win32Message(GetLastError());
    return false;
  }
  static SECURITY_ATTRIBUTES attributes{};
  static std::once_flag made;
  static bool madeOk = false;
  static std::string madeError;
  std::call_once(made, [] { madeOk = OwnerOnly(&attributes, &madeError); });
  if (!madeOk) {
    *error = madeError;
    return false;
  }
  // The first instance of the name: a second host on the same module fails
  // here instead of serving half of the clients.
  HANDLE h = CreateNamedPipeA(
      s.path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferBytes,
      kBufferBytes, 0, &attributes);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)
      *error = "another zodivev serves " + s.path + "; stop it first";
    else
      *error = "cannot make the pipe " + s.path + ": " + platform::Win32Message(code);
    return false;
  }
  s.instance = h;
  return true;
}

void CPipeService::Close() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.closeLock);
  if (s.closed.exchange(true)) return;
  if (s.closeEvent != nullptr) SetEvent(s.closeEvent);
}

bool CPipeService::IsClosed() const { return state_->closed.load(); }

int CPipeService::WaitForConn() {
  State& s = *state_;
  if (s.instance == INVALID_HANDLE_VALUE || s.closed.load()) return 0;
  // One client at a time: a connection left open is closed first.
  pipe_.Disconnect();
  OVERLAPPED ov{};
  ov.hEvent = s.connectEvent;
  ResetEvent(ov.hEvent);
  bool connected = ConnectNamedPipe(s.instance, &ov) != 0;
  DWORD code = connected ? ERROR_SUCCESS : GetLastError();
  // A client that came between two calls is connected already.
  if (code == ERROR_PIPE_CONNECTED) connected = true;
  if (!connected && code == ERROR_IO_PENDING) {
    HANDLE events[2] = {ov.hEvent, s.closeEvent};
    DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) CancelIoEx(s.instance, &ov);
    DWORD ignored = 0;
    connected = GetOverlappedResult(s.instance, &ov, &ignored, TRUE) != 0;
    code = connected ? ERROR_SUCCESS : GetLastError();
    if (which != WAIT_OBJECT_0) {
      if (connected) DisconnectNamedPipe(s.instance);
      return 0;
    }
  }
  if (s.closed.load()) {
    if (connected) DisconnectNamedPipe(s.instance);
    return 0;
  }
  if (!connected) {
    // A client that left before it was taken leaves the instance to reset.
    DisconnectNamedPipe(s.instance);
    if (code != ERROR_NO_DATA && !s.connectFailing) {
      s.connectFailing = true;
      std::string text = "pipe " + s.path +
                         ": cannot take a client: " + platform::Win32Message(code) + "; retrying";
      zodivev::PrintStatus("zodivev", text.c_str());
    }
    return 0;
  }
  s.connectFailing = false;
  pipe_.state_->handle = s.instance;
  pipe_.state_->connected = true;
  return 1;
}

int CPipeService::WaitForDisconn(int milliseconds) {
  if (!pipe_.state_->connected) return 1;
  int64_t end = NowMs() + (milliseconds > 0 ? milliseconds : 0);
  char discard[kBufferBytes];
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0) return 0;
    // What the client still sends is read and dropped, so that a client
    // blocked on a long request can finish sending and close.
    int n = TransferFor(pipe_.state_->handle, pipe_.state_->event, false, discard, sizeof discard,
                        static_cast<DWORD>(left));
    if (n < 0) return 1;  // broken pipe: the client is gone
    if (n == 0 && NowMs() >= end) return 0;
  }
}
