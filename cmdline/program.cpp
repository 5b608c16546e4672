// SPDX-License-Identifier: Apache-2.0
// A program's commands and usage under the conventions of program.h.
#include "cmdline/program.h"

namespace cmdline {
namespace {

const CProgram kNoProgram{};
const CProgram* running = &kNoProgram;

}  // namespace

const CProgram& Running() { return *running; }

int Run(const CProgram& program, int argc, char** argv) {
  running = &program;
  const char* name = program.name.c_str();
  if (argc < 2) return BadUsage(name, "", "name a command");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(program, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("%s %s\n", name, program.version.c_str());
    return 0;
  }
  if (command == "--list-commands") {
    // For the test that holds the manual page to the program.
    for (const CCommand& c : program.commands)
      if (!c.usage.empty()) std::printf("%s\n", c.name);
    return 0;
  }
  for (const CCommand& c : program.commands)
    if (command == c.name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
  if (command[0] == '-') return BadUsage(name, "", "unknown option " + command);
  return BadUsage(name, "", "unknown command '" + command + "'");
}

void PrintUsage(const CProgram& program, std::FILE* out) {
  const char* name = program.name.c_str();
  std::fprintf(out, "usage: %s COMMAND [OPTIONS] ...\n", name);
  for (const CCommand& c : program.commands)
    if (!c.usage.empty()) std::fprintf(out, "\n%s", c.usage.c_str());
  std::fprintf(out,
               "\n"
               "  %s --help      this text; %s COMMAND --help: that command's usage alone\n"
               "  %s --version   the version\n",
               name, name, name);
}

void PrintCommandUsage(const CProgram& program, const std::string& command, std::FILE* out) {
  for (const CCommand& c : program.commands) {
    if (command == c.name && !c.usage.empty()) {
      std::fprintf(out, "usage:\n%s", c.usage.c_str());
      return;
    }
  }
  PrintUsage(program, out);
}

int ParseCommand(const std::string& command, const std::vector<std::string>& args,
                 const std::vector<COption>& options, CParsed* out) {
  const CProgram& program = Running();
  return EndOfParse(Parse(program.name, command, args, options, out),
                    [&] { PrintCommandUsage(program, command, stdout); });
}

int BadUsage(const std::string& command, const std::string& text) {
  return BadUsage(Running().name, command, text);
}

void Complain(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", Running().name.c_str(), text.c_str());
}

}  // namespace cmdline
