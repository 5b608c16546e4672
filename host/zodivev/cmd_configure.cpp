// zodivev configure. (Filled in by the dialog work.)
#include "host/zodivev/commands.h"

namespace zodivev {
int ConfigureCommand(const std::vector<std::string>&) {
  Complain("configure: not implemented yet");
  return 2;
}
}  // namespace zodivev
