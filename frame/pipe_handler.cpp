// SPDX-License-Identifier: Apache-2.0
// DllLoop: the plug-in knows no pipe request, so every client is answered
// with an error line, and each step is shown as a status line.
#include "frame/host/entry_points.h"
#include "frame/host/zodivev.h"

namespace {
// Room for one request with its terminator; the request is never looked at.
constexpr int kRequestBufferSize = 1024;
// How long the client is given to leave after the reply (milliseconds).
constexpr int kDisconnectWaitMs = 5000;
}  // namespace

extern "C" int DllLoop(CPipeService* service) {
  if (service == nullptr) return 0;
  CNamedPipe* pipe = service->Pipe();
  service->ShowStatus("Ready.");
  if (service->WaitForConn() == 0) return 0;
  if (pipe->IsConnected() != 0) {
    service->ShowStatus("Connect.");
    char request[kRequestBufferSize];
    request[0] = 0;
    pipe->ReadString(request, 1);
    service->ShowStatus("Bad request !");
    // Exactly this text, without a line end: clients read until the host
    // closes the connection.
    char reply[] = "ERROR: unknown request";
    pipe->WriteString(reply);
    service->WaitForDisconn(kDisconnectWaitMs);
  } else {
    service->ShowStatus("Invalid pipe-connection !");
  }
  service->ShowStatus("Disconnecting pipe.");
  return pipe->Disconnect();
}
