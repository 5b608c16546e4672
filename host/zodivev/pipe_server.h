// Serving a module's pipe: DllLoop called again and again on a thread of its
// own, so that a slow client never holds up the panel link.
#pragma once

#include <string>

#include "frame/entry_points.h"

class CPipeService;

namespace zodivev {

// Starts listening on the service's socket and the serving thread. false,
// with the reason, when the socket cannot be made (a live host owns it).
bool ServePipe(CPipeService* service, DllLoopFn loop, std::string* error);

}  // namespace zodivev
