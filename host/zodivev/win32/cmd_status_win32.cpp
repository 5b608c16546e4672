// SPDX-License-Identifier: Apache-2.0
// zodivev status on Windows: the host serves no status socket there.
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "host/zodivev/commands.h"

namespace zodivev {

int StatusCommand(const std::vector<std::string>& args) {
  cmdline::CParsed parsed;
  const int ended = cmdline::ParseCommand("status", args,
                                          {{"json", false},
                                           {"prometheus", false},
                                           {"watch", true, true},
                                           {"socket", true},
                                           {"site", true}},
                                          &parsed);
  if (ended >= 0) return ended;
  cmdline::Complain("status: not available on Windows: the host serves no status socket there");
  return 2;
}

}  // namespace zodivev
