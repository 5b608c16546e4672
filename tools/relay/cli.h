// SPDX-License-Identifier: Apache-2.0
// The command line that both of the relay's programs share (orvaldix-relay,
// and orvaldix-relay-run, which `run` becomes): the options of every
// command and the settings they name.
#pragma once

#include <string>
#include <vector>

#include "cmdline/command_line.h"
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

// Parses the options every command shares; -1 to go on, else the exit code.
int Parse(const char* command, const std::vector<std::string>& args,
          const std::vector<cmdline::COption>& options, CCommon* out);

// Reads the settings the options name; -1 to go on, else the exit code (3,
// the reason said).
int Load(const CCommon& c, CSettings* s);

// One command's usage, for --help (each program has its own table).
void CommandUsage(const char* command);

}  // namespace relay
