// SPDX-License-Identifier: Apache-2.0
// zodivev status on Windows: the host serves no status socket there.
#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "host/zodivev/commands.h"

namespace zodivev {

int StatusCommand(const std::vector<std::string>& args) {
  cmdline::CParsed parsed;
  const int ended = cmdline::EndOfParse(
      cmdline::Parse(
          kProgramName, "status", args,
          {{"json", false}, {"prometheus", false}, {"watch", true, true}, {"socket", true}},
          &parsed),
      [] { PrintCommandUsage("status", stdout); });
  if (ended >= 0) return ended;
  Complain("status: not available on Windows: the host serves no status socket there");
  return 2;
}

}  // namespace zodivev
