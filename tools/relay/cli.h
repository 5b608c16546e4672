// SPDX-License-Identifier: Apache-2.0
// The command line that both of the relay's programs share (orvaldix-relay,
// and orvaldix-relay-run, which `run` becomes): the options of every
// command and the settings they name.
#pragma once

#include <string>
#include <vector>

#include "cmdline/options.h"
#include "tools/relay/settings.h"

namespace relay {

inline constexpr char kProgram[] = "orvaldix-relay";

struct CCommon {
  std::string site = ".";
  std::string conf;
  std::string statusSocket;
  std::string module;
  bool metrics = false;
  bool parked = false;
  std::string sink;
  std::string id;
  std::string since;
  bool force = false;
  bool dryRun = false;
  std::vector<std::string> operands;
};

// Each command's options, bound to the members they set (`run`'s for both
// programs); the rows that several commands take are written once.
using COptionTable = cmdline::COptionTable<CCommon>;
extern const COptionTable kAddOptions;
extern const COptionTable kWatchdogOptions;
extern const COptionTable kRunOptions;
extern const COptionTable kStatusOptions;
extern const COptionTable kResendOptions;
extern const COptionTable kImportOptions;
extern const COptionTable kPruneLogOptions;
extern const COptionTable kBackupOptions;

// Parses `command`'s options (one of the tables above) into `out`; -1 to go
// on, else the exit code.
int Parse(const char* command, const std::vector<std::string>& args, const COptionTable& options,
          CCommon* out);

// Reads the settings the options name; -1 to go on, else the exit code (3,
// the reason said).
int Load(const CCommon& c, CSettings* s);

// One command's usage, for --help (each program has its own table).
void CommandUsage(const char* command);

}  // namespace relay
