// SPDX-License-Identifier: Apache-2.0
// CNamedPipe and CPipeService: one client at a time, a request is one line
// of its connection, a reply is sent whole or the client given up, the same
// on every system. The primitives are behind pipe_system.h.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "frame/host/zodivev.h"
#include "host/lib/clock.h"
#include "host/lib/deadline.h"
#include "host/lib/pipe_system.h"
#include "host/lib/status_lines.h"
#include "platform/posix/eintr.h"

namespace {

using zodivev::CDeadline;
using zodivev::pipe::kRequestMax;

// The length of `chunk[0, size)` up to and with its first line end (a NUL
// ends a request too); *lineEnd tells whether there is one.
size_t UpToLineEnd(const char* chunk, size_t size, bool* lineEnd) {
  for (size_t i = 0; i < size; ++i) {
    if (chunk[i] == '\n' || chunk[i] == '\0') {
      *lineEnd = true;
      return i + 1;
    }
  }
  *lineEnd = false;
  return size;
}

}  // namespace

CNamedPipe::CNamedPipe() : state_(new State) {}

CNamedPipe::~CNamedPipe() {
  Disconnect();
  delete state_;
}

int CNamedPipe::IsConnected() { return state_->connection != nullptr ? 1 : 0; }

// Peeks first, so that nothing past the request's end is taken from the
// connection: a request is one line, and what follows it is the client's.
int CNamedPipe::ReadString(char* buffer, int) {
  if (buffer == nullptr) return 0;
  buffer[0] = 0;
  zodivev::pipe::CConnection* connection = state_->connection;
  if (connection == nullptr) return 0;
  size_t length = 0;
  int taken = 0;
  bool lineEnd = false;
  while (length < kRequestMax && !lineEnd) {
    if (!zodivev::pipe::WaitForBytes(connection, zodivev::pipe::kSilenceMs)) break;
    char chunk[kRequestMax];
    const int peeked = zodivev::pipe::PeekBytes(connection, chunk, kRequestMax - length);
    if (peeked == 0) continue;
    if (peeked < 0) break;
    const size_t take = UpToLineEnd(chunk, static_cast<size_t>(peeked), &lineEnd);
    const int got = zodivev::pipe::TakeBytes(connection, chunk, take);
    if (got <= 0) break;
    // Fewer bytes than peeked: the line end is still in the connection.
    if (static_cast<size_t>(got) < take) lineEnd = false;
    const size_t text = static_cast<size_t>(got) - (lineEnd ? 1 : 0);
    std::memcpy(buffer + length, chunk, text);
    length += text;
    taken += got;
  }
  if (lineEnd && length > 0 && buffer[length - 1] == '\r') --length;
  buffer[length] = 0;
  return taken;
}

int CNamedPipe::WriteString(char* text) {
  zodivev::pipe::CConnection* connection = state_->connection;
  if (connection == nullptr || text == nullptr) return -1;
  const size_t size = std::strlen(text);
  size_t sent = 0;
  const CDeadline deadline = CDeadline::In(zodivev::pipe::kWriteWaitMs);
  while (sent < size) {
    const int n = zodivev::pipe::SendSome(connection, text + sent, size - sent, deadline);
    if (n < 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<int>(sent);
}

int CNamedPipe::Disconnect() {
  if (state_->connection == nullptr) return 0;
  zodivev::pipe::EndConnection(state_->connection);
  state_->connection = nullptr;
  return 1;
}

struct CPipeService::State {
  std::string path;
  zodivev::pipe::CEndpoint* endpoint = nullptr;  // once Listen succeeded
  // Set by Close, which wakes a WaitForConn that waits in another thread.
  std::atomic<bool> closed{false};
  std::mutex closeLock;
  // One message per run of failing accepts, not one per retry.
  bool acceptFailing = false;
};

CPipeService::CPipeService(const char* moduleName, const char* socketPath)
    : CHostService(moduleName), state_(new State) {
  state_->path = socketPath != nullptr ? socketPath : "";
}

CPipeService::~CPipeService() {
  Close();
  pipe_.Disconnect();
  if (state_->endpoint != nullptr) zodivev::pipe::CloseEndpoint(state_->endpoint);
  delete state_;
}

CNamedPipe* CPipeService::Pipe() { return &pipe_; }

bool CPipeService::Listen(std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (state_->endpoint == nullptr)
    state_->endpoint = zodivev::pipe::OpenEndpoint(state_->path, error);
  return state_->endpoint != nullptr;
}

void CPipeService::Close() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.closeLock);
  if (s.closed.exchange(true)) return;
  if (s.endpoint != nullptr) zodivev::pipe::WakeEndpoint(s.endpoint);
}

bool CPipeService::IsClosed() const { return state_->closed.load(); }

int CPipeService::WaitForConn() {
  State& s = *state_;
  if (s.endpoint == nullptr || s.closed.load()) return 0;
  // One client at a time: a connection left open is closed first.
  pipe_.Disconnect();
  std::string failure;
  zodivev::pipe::CConnection* connection =
      zodivev::pipe::WaitForClient(s.endpoint, s.closed, &failure);
  if (connection != nullptr) {
    s.acceptFailing = false;
    pipe_.state_->connection = connection;
    return 1;
  }
  if (!failure.empty() && !s.acceptFailing) {
    s.acceptFailing = true;
    std::string text = "pipe " + s.path + ": cannot take a client: " + failure + "; retrying";
    zodivev::PrintStatus("zodivev", text.c_str());
  }
  return 0;
}

// What the client still sends is read and dropped, so that a client blocked
// on a long request can finish sending and close. One look at least, then
// until the time is up.
int CPipeService::WaitForDisconn(int milliseconds) {
  zodivev::pipe::CConnection* connection = pipe_.state_->connection;
  if (connection == nullptr) return 1;
  const CDeadline deadline = CDeadline::In(milliseconds > 0 ? milliseconds : 0);
  for (bool first = true;; first = false) {
    if (!first && deadline.Passed()) return 0;
    switch (zodivev::pipe::DrainSome(connection, deadline)) {
      case zodivev::pipe::CDrain::kGone:
        return 1;
      case zodivev::pipe::CDrain::kOver:
        return 0;
      case zodivev::pipe::CDrain::kMore:
        break;
    }
  }
}
