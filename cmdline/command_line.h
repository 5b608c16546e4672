// SPDX-License-Identifier: Apache-2.0
// Command lines as GNU programs take them (getopt_long), the same for every
// program of the package: --opt=value and --opt value, unique abbreviations
// of long options, options and operands in any order, -- ends the options,
// -h and --help, and a bad option said in one line that tells where help is.
// A program's commands and usage are in program.h.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cmdline {

struct COption {
  const char* name;  // the long name, without the dashes
  bool takesValue;
  // With takesValue: the value may be left out (--name alone), and is then
  // given only as --name=VALUE, never as the next word.
  bool valueOptional = false;
};

struct CParsed {
  // The options given, in their order: (name, value); value is empty for an
  // option that takes none, and for an optional value left out.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
};

// What Parse found.
enum class Parsed {
  kGoOn,      // `out` holds the options and operands
  kHelp,      // -h or --help given: the caller shows its help
  kListed,    // --list-options given: the options were printed to stdout
  kBadUsage,  // said on stderr in one line (exit code 2)
};

// Parses `args`, the words after the program's name (command empty) or
// after its command. --help and the hidden --list-options (one "--name"
// line each, for the test that holds the manual page to the program) are
// known without being in `options`.
Parsed Parse(const std::string& program, const std::string& command,
             const std::vector<std::string>& args, const std::vector<COption>& options,
             CParsed* out);

// What a command does with Parse's result when it does not go on: the exit
// code (0 after `help` has printed its usage, 0 after the option list, 2
// after bad usage), or -1 to go on with the options.
int EndOfParse(Parsed result, const std::function<void()>& help);

// Prints "PROGRAM: COMMAND: TEXT; see 'PROGRAM COMMAND --help'" to stderr
// (without COMMAND when it is empty). Returns 2, the exit code of bad usage.
int BadUsage(const std::string& program, const std::string& command, const std::string& text);

}  // namespace cmdline
