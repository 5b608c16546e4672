// zodivev check on Win32: the commissioning check belongs to the POSIX
// build (it looks at devices, groups and processes the POSIX way).
#include "host/zodivev/commands.h"

namespace zodivev {

int CheckCommand(const std::vector<std::string>&) {
  Complain(
      "check: not in this build of the host; start it with 'zodivev run' and read its "
      "status lines");
  return 2;
}

}  // namespace zodivev
