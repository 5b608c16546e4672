// SPDX-License-Identifier: Apache-2.0
// The parts of options.h that are no template: a reader's verdict and a
// row's help line.
#include "cmdline/options.h"

namespace cmdline {

int CRead::Verdict(const std::string& program, const std::string& command) const {
  if (!complaint_.empty()) return BadUsage(program, command, complaint_);
  return exitCode_;
}

std::string HelpLine(const COption& option, const char* arg, const char* text, size_t indent,
                     size_t column) {
  std::string label = std::string("--") + option.name;
  if (arg != nullptr)
    label += option.valueOptional ? std::string("[=") + arg + "]" : std::string(" ") + arg;
  std::string line(indent, ' ');
  line += label;
  // A label that leaves no blank before the column stands on a line of its own.
  if (line.size() < column)
    line.append(column - line.size(), ' ');
  else
    line += "\n" + std::string(column, ' ');
  for (const char* c = text; *c != '\0'; ++c) {
    line += *c;
    if (*c == '\n') line.append(column, ' ');
  }
  return line + "\n";
}

}  // namespace cmdline
