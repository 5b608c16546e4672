// The zodivev program's commands. Each takes the arguments after its name
// and returns the process exit code (0 done, 1 a problem found, 2 bad usage
// or a failure to start).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zodivev {

int RunCommand(const std::vector<std::string>& args);        // zodivev run
int DecodeCommand(const std::vector<std::string>& args);     // zodivev decode
int ConfigureCommand(const std::vector<std::string>& args);  // zodivev configure

// Prints the usage of every command to `out`.
void PrintUsage(std::FILE* out);

// Prints "zodivev: <text>" to stderr.
void Complain(const std::string& text);

}  // namespace zodivev
