// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/cli.h"

#include <cstdio>

namespace relay {

namespace {

using CRow = COptionTable::CRow;
// The shared rows stand above the tables because objects of one file are initialized in the order
// of their definitions, and the tables are built from these.
const CRow kSite = COptionTable::Text("site", &CCommon::site);
const CRow kConf = COptionTable::Text("conf", &CCommon::conf);
const CRow kModule = COptionTable::Text("module", &CCommon::module);

}  // namespace

const COptionTable kAddOptions = {kSite, kConf};
const COptionTable kWatchdogOptions = {kSite, kConf, kModule};
// No other table here binds statusSocket, so after any other command's Parse it keeps what the
// caller had in it, empty by default.
const COptionTable kRunOptions = {kSite, kConf,
                                  COptionTable::Text("status-socket", &CCommon::statusSocket)};
const COptionTable kStatusOptions = {kSite, kConf,
                                     COptionTable::Flag("metrics", &CCommon::metrics)};
const COptionTable kResendOptions = {kSite, kConf, COptionTable::Flag("parked", &CCommon::parked),
                                     COptionTable::Text("sink", &CCommon::sink),
                                     COptionTable::Text("id", &CCommon::id)};
const COptionTable kImportOptions = {kSite, kConf, kModule,
                                     COptionTable::Text("since", &CCommon::since)};
const COptionTable kPruneLogOptions = {kSite, kConf,
                                       COptionTable::Flag("dry-run", &CCommon::dryRun)};
const COptionTable kBackupOptions = {kSite, kConf, COptionTable::Flag("force", &CCommon::force)};

int Parse(const char* command, const std::vector<std::string>& args, const COptionTable& options,
          CCommon* out) {
  cmdline::CParsed parsed;
  auto result = cmdline::Parse(kProgram, command, args, options.Options(), &parsed);
  // 0 is an exit code too, so the test is for >= 0 and only a negative result goes on to Apply.
  if (int rc = cmdline::EndOfParse(result, [command] { CommandUsage(command); }); rc >= 0) {
    return rc;
  }
  if (int rc = options.Apply(kProgram, command, parsed, out); rc >= 0) return rc;
  // Reached only once the options are applied; on an early return the operands in `out` stay as
  // they were.
  out->operands = parsed.operands;
  return -1;
}

int Load(const CCommon& c, CSettings* s) {
  std::vector<std::string> warnings;
  std::string err = LoadSettings(c.conf, c.site, s, &warnings);
  // Printed before the error is looked at, so a failed load still shows its warnings.
  for (auto& w : warnings) std::fprintf(stderr, "%s: %s\n", kProgram, w.c_str());
  if (!err.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
    return 3;
  }
  // Comes after LoadSettings so that the command line wins; an empty value counts as not given and
  // cannot clear a path from the settings.
  if (!c.statusSocket.empty()) s->statusSocket = c.statusSocket;
  return -1;
}

}  // namespace relay
