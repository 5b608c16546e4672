// SPDX-License-Identifier: Apache-2.0
// orvaldix-relay-run: what `orvaldix-relay run` becomes (it execs this
// program with its own words): the sinks, with libmosquitto and libcurl,
// which the rest of orvaldix-relay does without.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/relay/cli.h"
#include "tools/relay/daemon.h"

namespace relay {
void CommandUsage(const char*) {
  std::printf("usage: orvaldix-relay run [--site DIR] [--conf FILE] [--status-socket PATH]\n");
}
}  // namespace relay

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  relay::CCommon c;
  if (int rc = relay::Parse("run", args, relay::kRunOptions, &c); rc >= 0) {
    return rc;
  }
  if (!c.operands.empty()) return cmdline::BadUsage(relay::kProgram, "run", "takes no operands");
  relay::CSettings s;
  if (int rc = relay::Load(c, &s); rc >= 0) return rc;
  return relay::RunDaemon(s);
}
