// SPDX-License-Identifier: Apache-2.0
// getopt_long under the conventions of command_line.h. glibc and MinGW-w64's
// CRT both have it; both restart the scan when optind is set to 0.
#include "cmdline/command_line.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

namespace cmdline {
namespace {

// getopt_long's codes: an operand ("-" first in the short options), a long
// option's index is kLongBase + its place in the table.
constexpr int kOperand = 1;
constexpr int kLongBase = 256;

// The options that `name` (as given, perhaps abbreviated) can mean.
std::vector<std::string> Matches(const std::string& name, const std::vector<COption>& options) {
  std::vector<std::string> exact, prefixed;
  for (const COption& o : options) {
    if (name == o.name) exact.push_back(o.name);
    if (std::strncmp(o.name, name.c_str(), name.size()) == 0) prefixed.push_back(o.name);
  }
  return exact.empty() ? prefixed : exact;
}

// The complaint about the word getopt_long refused.
std::string Refused(const std::string& word, int code, const std::vector<COption>& options) {
  if (word.rfind("--", 0) != 0 || word.size() == 2) {
    // A short option; the only one is -h.
    return "unknown option " + word;
  }
  std::string name = word.substr(2, word.find('=') - 2);
  std::vector<std::string> meant = Matches(name, options);
  if (meant.empty()) return "unknown option --" + name;
  if (meant.size() > 1) {
    std::string list;
    for (const std::string& m : meant) list += (list.empty() ? "--" : ", --") + m;
    return "option --" + name + " is ambiguous (" + list + ")";
  }
  if (code == ':') return "option --" + meant[0] + " needs a value";
  return "option --" + meant[0] + " takes no value";
}

}  // namespace

int EndOfParse(Parsed result, const std::function<void()>& help) {
  switch (result) {
    case Parsed::kGoOn:
      return -1;
    case Parsed::kHelp:
      help();
      return 0;
    case Parsed::kListed:
      return 0;
    case Parsed::kBadUsage:
      break;
  }
  return 2;
}

int BadUsage(const std::string& program, const std::string& command, const std::string& text) {
  std::string where = command.empty() ? program : program + " " + command;
  std::fprintf(stderr, "%s: %s%s; see '%s --help'\n", program.c_str(),
               command.empty() ? "" : (command + ": ").c_str(), text.c_str(), where.c_str());
  return 2;
}

Parsed Parse(const std::string& program, const std::string& command,
             const std::vector<std::string>& args, const std::vector<COption>& options,
             CParsed* out) {
  std::vector<COption> known = options;
  known.push_back({"help", false});
  known.push_back({"list-options", false});
  std::vector<option> table;
  for (size_t i = 0; i < known.size(); ++i) {
    const int has = !known[i].takesValue     ? no_argument
                    : known[i].valueOptional ? optional_argument
                                             : required_argument;
    table.push_back({known[i].name, has, nullptr, kLongBase + static_cast<int>(i)});
  }
  table.push_back({nullptr, 0, nullptr, 0});

  // getopt_long takes argv[0] as the program and may reorder the pointers.
  std::string argv0 = program;
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;

  // "-": operands come back in their place, whatever POSIXLY_CORRECT says;
  // ":": a missing value is told apart from an unknown option.
  const char* shortOptions = "-:h";
  opterr = 0;
  optind = 0;
  bool help = false, list = false;
  for (;;) {
    int code = getopt_long(argc, argv.data(), shortOptions, table.data(), nullptr);
    if (code == -1) break;
    if (code == kOperand) {
      out->operands.push_back(optarg);
    } else if (code == 'h') {
      help = true;
    } else if (code >= kLongBase) {
      const COption& o = known[static_cast<size_t>(code - kLongBase)];
      if (std::strcmp(o.name, "help") == 0)
        help = true;
      else if (std::strcmp(o.name, "list-options") == 0)
        list = true;
      else if (o.valueOptional && optarg != nullptr && *optarg == '\0') {
        // "--name=" looks like a value meant and forgotten.
        BadUsage(program, command,
                 std::string("option --") + o.name + "= has no value after '='; give one or " +
                     "leave out the '='");
        return Parsed::kBadUsage;
      } else {
        out->options.emplace_back(o.name, o.takesValue && optarg != nullptr ? optarg : "");
      }
    } else {
      // '?' or ':': the refused word is the one before optind (a short
      // option's cluster aside, and the only short option is -h).
      std::string word = optind - 1 >= 1 && optind - 1 < argc ? argv[optind - 1] : "";
      if (word.rfind("--", 0) != 0 && optopt != 0) word = std::string("-") + char(optopt);
      BadUsage(program, command, Refused(word, code, options));
      return Parsed::kBadUsage;
    }
  }
  // After "--": operands all.
  for (int i = optind; i < argc; ++i) out->operands.push_back(argv[i]);
  if (list) {
    for (const COption& o : known)
      if (std::strcmp(o.name, "list-options") != 0) std::printf("--%s\n", o.name);
    return Parsed::kListed;
  }
  if (help) return Parsed::kHelp;
  return Parsed::kGoOn;
}

}  // namespace cmdline
