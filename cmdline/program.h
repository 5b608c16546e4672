// SPDX-License-Identifier: Apache-2.0
// A program of commands as data: its name, version and commands, each with
// its part of the usage. main hands the description to Run; the commands
// that two programs share (zodivev's run options and checks, which orvaldix
// check takes too) name the program that runs them through Running(), so
// that no program has to define names for the others' code to link against.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "cmdline/options.h"

namespace cmdline {

// One command of a program.
struct CCommand {
  const char* name;
  // Runs the command on the words after its name; returns the exit code.
  int (*run)(const std::vector<std::string>& args);
  // Its part of the usage, as "PROGRAM COMMAND --help" shows it. Empty for a
  // command that only says where it went: it is in neither the usage nor
  // --list-commands.
  std::string usage;
};

struct CProgram {
  std::string name;  // as its messages give it: "zodivev"
  std::string version;
  std::vector<CCommand> commands;  // in the order of the usage
};

// A program's main on its command line: --help, -h and help print the
// usage; --version prints "PROGRAM VERSION"; --list-commands names the
// listed commands; else the named command runs. A missing or unknown command
// or option is said in one line (exit code 2). `program` is Running() from
// here on, so it must outlive the process's last message (a description at
// namespace scope does).
int Run(const CProgram& program, int argc, char** argv);

// The program that Run runs (one without name or commands before).
const CProgram& Running();

// The whole usage: every command's part, then --help and --version.
void PrintUsage(const CProgram& program, std::FILE* out);
// One command's part, the whole usage for a command that has none.
void PrintCommandUsage(const CProgram& program, const std::string& command, std::FILE* out);

// The words after the running program's `command`, parsed (Parse): -1 to go
// on with `out`, else the exit code: 0 after --help has printed the
// command's usage or --list-options its options, 2 after bad usage.
int ParseCommand(const std::string& command, const std::vector<std::string>& args,
                 const std::vector<COption>& options, CParsed* out);

// ParseCommand with `table`'s options, then their readers into `into`
// (COptionTable::Apply): -1 to go on with `out`'s operands, else the exit
// code.
template <class T>
int ParseCommand(const std::string& command, const std::vector<std::string>& args,
                 const COptionTable<T>& table, CParsed* out, T* into) {
  if (int rc = ParseCommand(command, args, table.Options(), out); rc >= 0) return rc;
  return table.Apply(Running().name, command, *out, into);
}

// BadUsage under the running program's name. Returns 2.
int BadUsage(const std::string& command, const std::string& text);

// Prints "PROGRAM: TEXT" to stderr, under the running program's name.
void Complain(const std::string& text);

}  // namespace cmdline
