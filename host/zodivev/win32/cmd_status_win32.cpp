// SPDX-License-Identifier: Apache-2.0
// zodivev status on Windows: the host serves no status socket there.
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/status_options.h"

namespace zodivev {

int StatusCommand(const std::vector<std::string>& args) {
  cmdline::CParsed parsed;
  // The words of the POSIX build, so that a command line says alike what is
  // wrong with it; its values are not read here.
  const int ended = cmdline::ParseCommand("status", args, StatusOptionTable().Options(), &parsed);
  if (ended >= 0) return ended;
  cmdline::Complain("status: not available on Windows: the host serves no status socket there");
  return 2;
}

}  // namespace zodivev
