// SPDX-License-Identifier: Apache-2.0
// The conventions of command_line.h in standard C++: the scan that GNU
// getopt_long makes of a command's words (in order, long options only but
// -h), so that every program and every system reads a command line alike.
#include "cmdline/command_line.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace cmdline {
namespace {

// The options of `options` that `name` (as given, perhaps abbreviated) can
// mean: the one of that exact name, else every one it begins. It means one
// of them when there is one alone.
std::vector<const COption*> Matches(const std::string& name, const std::vector<COption>& options) {
  std::vector<const COption*> exact, prefixed;
  for (const COption& o : options) {
    if (name == o.name) exact.push_back(&o);
    if (std::strncmp(o.name, name.c_str(), name.size()) == 0) prefixed.push_back(&o);
  }
  return exact.empty() ? prefixed : exact;
}

// The complaint about a word refused: an unknown or ambiguous option, a value
// for one that takes none, or (`valueMissing`) none for one that needs it.
std::string Refused(const std::string& word, bool valueMissing,
                    const std::vector<COption>& options) {
  if (word.rfind("--", 0) != 0 || word.size() == 2) {
    // A short option; the only one is -h.
    return "unknown option " + word;
  }
  std::string name = word.substr(2, word.find('=') - 2);
  const std::vector<const COption*> meant = Matches(name, options);
  if (meant.empty()) return "unknown option --" + name;
  if (meant.size() > 1) {
    std::string list;
    for (const COption* m : meant) list += (list.empty() ? "--" : ", --") + std::string(m->name);
    return "option --" + name + " is ambiguous (" + list + ")";
  }
  if (valueMissing) return "option --" + std::string(meant[0]->name) + " needs a value";
  return "option --" + std::string(meant[0]->name) + " takes no value";
}

// One Parse: the words and how far it has come.
struct CScan {
  CScan(const std::string& program_, const std::string& command_,
        const std::vector<COption>& options_, const std::vector<std::string>& args_, CParsed* out_)
      : program(program_),
        command(command_),
        options(options_),
        args(args_),
        out(out_),
        known(options_) {
    known.push_back({"help", false});
    known.push_back({"list-options", false});
  }

  const std::string& program;
  const std::string& command;
  const std::vector<COption>& options;
  const std::vector<std::string>& args;
  CParsed* out;
  std::vector<COption> known;  // options, and help and list-options
  size_t next = 0;             // the next word of args
  bool help = false, list = false;

  // Says why `word` is refused; false, to end the scan.
  bool Refuse(const std::string& word, bool valueMissing) const {
    BadUsage(program, command, Refused(word, valueMissing, options));
    return false;
  }

  // Short options, perhaps several in one word: the only one is -h.
  bool Short(const std::string& word) {
    for (size_t k = 1; k < word.size(); ++k) {
      if (word[k] != 'h') return Refuse(std::string("-") + word[k], false);
      help = true;
    }
    return true;
  }

  // --name, --name=value, or --name and its value in the next word.
  bool Long(const std::string& word) {
    const size_t eq = word.find('=');
    const std::string name = word.substr(2, eq == std::string::npos ? eq : eq - 2);
    const std::vector<const COption*> meant = Matches(name, known);
    const COption* o = meant.size() == 1 ? meant[0] : nullptr;
    if (o == nullptr || (eq != std::string::npos && !o->takesValue)) return Refuse(word, false);
    if (std::strcmp(o->name, "help") == 0) {
      help = true;
    } else if (std::strcmp(o->name, "list-options") == 0) {
      list = true;
    } else if (eq != std::string::npos) {
      if (o->valueOptional && eq + 1 == word.size()) {
        // "--name=" looks like a value meant and forgotten.
        BadUsage(program, command,
                 std::string("option --") + o->name + "= has no value after '='; give one or " +
                     "leave out the '='");
        return false;
      }
      out->options.emplace_back(o->name, word.substr(eq + 1));
    } else if (o->takesValue && !o->valueOptional) {
      // The next word is the value, whatever it looks like.
      if (next == args.size()) return Refuse(word, true);
      out->options.emplace_back(o->name, args[next++]);
    } else {
      out->options.emplace_back(o->name, "");
    }
    return true;
  }
};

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
  CScan scan(program, command, options, args, out);
  while (scan.next < args.size()) {
    const std::string& word = args[scan.next++];
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') {
      out->operands.push_back(word);
    } else if (!(word[1] != '-' ? scan.Short(word) : scan.Long(word))) {
      return Parsed::kBadUsage;
    }
  }
  // After "--": operands all.
  out->operands.insert(out->operands.end(), args.begin() + static_cast<std::ptrdiff_t>(scan.next),
                       args.end());
  if (scan.list) {
    for (const COption& o : scan.known)
      if (std::strcmp(o.name, "list-options") != 0) std::printf("--%s\n", o.name);
    return Parsed::kListed;
  }
  return scan.help ? Parsed::kHelp : Parsed::kGoOn;
}

}  // namespace cmdline
