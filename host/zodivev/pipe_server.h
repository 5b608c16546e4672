// SPDX-License-Identifier: Apache-2.0
// Serving a module's pipe: DllLoop called again and again on a thread of its
// own, so that a slow client never holds up the panel link.
#pragma once

#include <string>

#include "frame/host/entry_points.h"

class CPipeService;

namespace zodivev {

// Starts listening on the service's socket and the serving thread. false,
// with the reason, when the socket cannot be made (a live host owns it).
// Called by the main thread before the modules' workers run (the socket is
// made under a process-wide umask). The service must outlive the process's
// use of it: the thread is never joined.
bool ServePipe(CPipeService* service, DllLoopFn loop, std::string* error);

// Stops every served pipe and removes its socket file (best effort), for a
// clean end of the host. A client being served is not waited for.
void ClosePipes();

}  // namespace zodivev
