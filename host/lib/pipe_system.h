// SPDX-License-Identifier: Apache-2.0
// Inside the host library: what a module's pipe takes from the system, each
// system's own (posix/pipe_posix.cpp on a Unix domain socket,
// win32/pipe_win32.cpp on a named pipe): the listening end, a client's
// connection, its bytes waited for, peeked at and taken, sent and drained.
// One client at a time, the framing of a request and the limits on a client
// are pipe.cpp's, the same for both.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "frame/host/zodivev.h"
#include "host/lib/deadline.h"

namespace zodivev {
namespace pipe {

// The request buffer of the plug-in holds 1,024 bytes with the terminator.
constexpr size_t kRequestMax = 1023;
// A client that stops sending for this long has said all it will say.
constexpr int kSilenceMs = 5000;
// A client that takes no reply for this long is given up.
constexpr int kWriteWaitMs = 5000;

// The listening end of a module's pipe, the system's own.
struct CEndpoint;
// A client's connection, the system's own; made by WaitForClient.
struct CConnection;

// Serves `path`: nullptr, with what to do in *error, when it cannot.
CEndpoint* OpenEndpoint(const std::string& path, std::string* error);
// Wakes a WaitForClient on `endpoint` (the caller has set its `closed`),
// and takes the endpoint's name away where the system keeps it in the
// file system. Any thread.
void WakeEndpoint(CEndpoint* endpoint);
void CloseEndpoint(CEndpoint* endpoint);
// Waits until a client comes or WakeEndpoint: the client's connection, or
// nullptr; *failure says why when the system could not take a client.
CConnection* WaitForClient(CEndpoint* endpoint, const std::atomic<bool>& closed,
                           std::string* failure);

// Ends the connection; it is not used after.
void EndConnection(CConnection* connection);
// Waits up to `ms` for bytes; false when none came (the time, the client's
// end).
bool WaitForBytes(CConnection* connection, int ms);
// Copies up to `size` of the bytes that are there without taking them: how
// many; 0 when none are there yet; -1 at the client's end.
int PeekBytes(CConnection* connection, char* into, size_t size);
// Takes up to `size` of the bytes PeekBytes saw: how many; 0 or less at the
// client's end.
int TakeBytes(CConnection* connection, char* into, size_t size);
// Sends what goes of `data` before `deadline`: how many (0: it waited for
// room, again); -1 when the client is gone or the time is up.
int SendSome(CConnection* connection, const char* data, size_t size, const CDeadline& deadline);

// What one DrainSome did.
enum class CDrain {
  kMore,  // bytes were dropped, or none yet: again while there is time
  kOver,  // nothing came before the deadline
  kGone,  // the client closed its end
};
// Reads and drops what the client sends, waiting until `deadline`.
CDrain DrainSome(CConnection* connection, const CDeadline& deadline);

}  // namespace pipe
}  // namespace zodivev

// The client's connection, nullptr while there is none.
struct CNamedPipe::State {
  zodivev::pipe::CConnection* connection = nullptr;
};
