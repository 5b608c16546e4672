// SPDX-License-Identifier: Apache-2.0
// The host's status socket: a read-only view of how each module and port
// fares, for `zodivev status`, monitoring and relays. A client connects,
// sends one request line ("status\n"), gets one JSON document (schema 1,
// see the README) and the host closes the connection. Served by a thread of
// its own that sleeps in poll while no client is there, so that neither an
// idle host nor a client that stalls costs the links anything.
#pragma once

#include <string>

#include "frame/host/host_api.h"

namespace zodivev {

// The limits a client meets. Past kStatusRequestMax bytes, or kStatusRequestMs
// after it connected, the request is taken as said; a client that takes no
// document within kStatusWriteMs is given up.
constexpr size_t kStatusRequestMax = 4096;
constexpr int kStatusRequestMs = 2000;
constexpr int kStatusWriteMs = 2000;
// Clients served at once; more wait in the listen queue.
constexpr int kStatusClientsMax = 64;

// The file name in the run folder: <run dir>/zodivev.status.
constexpr char kStatusSocketName[] = "zodivev.status";

// What the document says of the host: its version and working directory;
// its start time is now. Once, before StartStatusSocket.
ZODIVEV_API void SetStatusHost(const std::string& version, const std::string& workdir);
// The file a module was loaded from, for its entry in the document.
ZODIVEV_API void SetStatusModuleFile(const std::string& module, const std::string& file);

// Serves the status socket at `path`: mode 0660, group the process's own (the
// service's); an old socket that nobody serves is replaced, one that a
// living host serves is refused. false, with what to do in `error`, when it
// cannot be served (on Windows always: not available there). Once.
ZODIVEV_API bool StartStatusSocket(const std::string& path, std::string* error);
// Stops serving and removes the socket file (only the one it made).
ZODIVEV_API void StopStatusSocket();

}  // namespace zodivev
