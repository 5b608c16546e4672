// The pipe serving thread. (Filled in by the pipe work.)
#include "host/zodivev/pipe_server.h"

namespace zodivev {
bool ServePipe(CPipeService*, DllLoopFn, std::string*) { return true; }
}  // namespace zodivev
