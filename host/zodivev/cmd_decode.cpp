// zodivev decode. (Filled in by the decoding work.)
#include "host/zodivev/commands.h"

namespace zodivev {
int DecodeCommand(const std::vector<std::string>&) {
  Complain("decode: not implemented yet");
  return 2;
}
}  // namespace zodivev
