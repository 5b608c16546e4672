// SPDX-License-Identifier: Apache-2.0
// The status socket is not served on Windows: the counts are kept all the
// same, and a run there says once that nobody can ask for them.
#include <string>

#include "host/lib/status_socket.h"

namespace zodivev {

bool StartStatusSocket(const std::string&, std::string* error) {
  if (error != nullptr) *error = "the status socket is not available on Windows";
  return false;
}

void StopStatusSocket() {}

}  // namespace zodivev
