// SPDX-License-Identifier: Apache-2.0
// A command's options as one table, each row bound to what it sets (as
// getopt_long's option table, and CLI11's options bound to their variables):
// its name, how it takes a value, the reader that puts the value into the
// member it sets, and its help line. Parse (command_line.h) takes the
// table's names; Apply then runs each given option's reader in the order
// given; Help makes the option lines of the usage from the rows. A command
// names each option once, in its table, and never matches a name again.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cmdline/command_line.h"

namespace cmdline {

// What a reader made of an option's value.
class CRead {
 public:
  CRead() = default;  // read: the next option
  // Refused: said as bad usage ("PROGRAM: COMMAND: COMPLAINT; see ..."), exit
  // code 2. Implicit, so that a reader returns its complaint as it is.
  CRead(std::string complaint) : complaint_(std::move(complaint)) {}
  CRead(const char* complaint) : complaint_(complaint) {}
  // Done: the command ends here with `exitCode` (--version has printed it).
  static CRead End(int exitCode) {
    CRead r;
    r.exitCode_ = exitCode;
    return r;
  }
  // -1 to go on, else the exit code; a refusal is said on stderr first.
  int Verdict(const std::string& program, const std::string& command) const;

 private:
  std::string complaint_;
  int exitCode_ = -1;
};

// One row's help: "--NAME ARG" (or "--NAME[=ARG]", or "--NAME") at `indent`,
// its text from `column` on (the label on a line of its own when it reaches
// the column), each further line of the text under the first.
std::string HelpLine(const COption& option, const char* arg, const char* text, size_t indent,
                     size_t column);

// The options of commands whose values go into a T.
template <class T>
class COptionTable {
 public:
  // Reads `value`, given to the option `name`, into `into`.
  using Reader = std::function<CRead(T* into, const std::string& name, const std::string& value)>;

  struct CRow {
    COption option;
    Reader read;
    const char* arg;   // the value's word in the help ("DIR"); nullptr for none
    const char* help;  // the help line's text; nullptr: the usage names it elsewhere
  };

  // --NAME sets `member` to true.
  static CRow Flag(const char* name, bool T::*member, const char* help = nullptr) {
    return {{name, false},
            [member](T* into, const std::string&, const std::string&) {
              into->*member = true;
              return CRead();
            },
            nullptr,
            help};
  }
  // --NAME VALUE keeps VALUE in `member` as it is.
  static CRow Text(const char* name, std::string T::*member, const char* arg = nullptr,
                   const char* help = nullptr) {
    return {{name, true},
            [member](T* into, const std::string&, const std::string& value) {
              into->*member = value;
              return CRead();
            },
            arg,
            help};
  }
  // --NAME VALUE keeps VALUE in `member`, refusing an empty one: "--NAME
  // takes " and `takes` (what it must be instead).
  static CRow NonEmpty(const char* name, std::string T::*member, const char* takes,
                       const char* arg = nullptr, const char* help = nullptr) {
    return {{name, true},
            [member, takes](T* into, const std::string& given, const std::string& value) {
              if (value.empty()) return CRead("--" + given + " takes " + takes);
              into->*member = value;
              return CRead();
            },
            arg,
            help};
  }
  // --NAME VALUE, read by `read`.
  static CRow Value(const char* name, Reader read, const char* arg = nullptr,
                    const char* help = nullptr) {
    return {{name, true}, std::move(read), arg, help};
  }
  // --NAME or --NAME=VALUE (the value empty when left out), read by `read`.
  static CRow OptionalValue(const char* name, Reader read, const char* arg = nullptr,
                            const char* help = nullptr) {
    return {{name, true, true}, std::move(read), arg, help};
  }
  // --NAME alone, whose reader does more than set a flag.
  static CRow Action(const char* name, Reader read, const char* help = nullptr) {
    return {{name, false}, std::move(read), nullptr, help};
  }

  COptionTable(std::initializer_list<CRow> rows) : rows_(rows) {
    for (const CRow& r : rows_) options_.push_back(r.option);
  }

  // The names and kinds, for Parse.
  const std::vector<COption>& Options() const { return options_; }

  // Runs the reader of each option of `parsed`, in the order given, into
  // `into`: -1 to go on, else the exit code (2 after a refusal said as bad
  // usage of PROGRAM COMMAND).
  int Apply(const std::string& program, const std::string& command, const CParsed& parsed,
            T* into) const {
    for (const auto& [name, value] : parsed.options) {
      // Parse gives each option under its row's own name.
      for (const CRow& r : rows_) {
        if (name != r.option.name) continue;
        if (int rc = r.read(into, name, value).Verdict(program, command); rc >= 0) return rc;
      }
    }
    return -1;
  }

  // The option lines of the usage: one HelpLine per row that has a help text.
  std::string Help(size_t indent, size_t column) const {
    std::string text;
    for (const CRow& r : rows_)
      if (r.help != nullptr) text += HelpLine(r.option, r.arg, r.help, indent, column);
    return text;
  }

 private:
  std::vector<CRow> rows_;
  std::vector<COption> options_;
};

}  // namespace cmdline
