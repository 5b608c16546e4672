// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/cli.h"

#include <cstdio>

namespace relay {

int Parse(const char* command, const std::vector<std::string>& args,
          const std::vector<cmdline::COption>& options, CCommon* out) {
  cmdline::CParsed parsed;
  auto result = cmdline::Parse(kProgram, command, args, options, &parsed);
  if (int rc = cmdline::EndOfParse(result, [command] { CommandUsage(command); }); rc >= 0) {
    return rc;
  }
  for (auto& [k, v] : parsed.options) {
    if (k == "site") out->site = v;
    if (k == "conf") out->conf = v;
    if (k == "status-socket") out->statusSocket = v;
    if (k == "module") out->module = v;
    if (k == "metrics") out->metrics = true;
    if (k == "parked") out->parked = true;
    if (k == "sink") out->sink = v;
    if (k == "id") out->id = v;
    if (k == "since") out->since = v;
    if (k == "force") out->force = true;
    if (k == "dry-run") out->dryRun = true;
  }
  out->operands = parsed.operands;
  return -1;
}

int Load(const CCommon& c, CSettings* s) {
  std::vector<std::string> warnings;
  std::string err = LoadSettings(c.conf, c.site, s, &warnings);
  for (auto& w : warnings) std::fprintf(stderr, "%s: %s\n", kProgram, w.c_str());
  if (!err.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
    return 3;
  }
  if (!c.statusSocket.empty()) s->statusSocket = c.statusSocket;
  return -1;
}

}  // namespace relay
