// SPDX-License-Identifier: Apache-2.0
// The hand-off's status lines on the platform's detached children.
#include "process/handoff.h"

#include <string>

#include "frame/host/zodivev.h"
#include "platform/platform.h"

namespace handoff {

namespace {

// What a report needs once the child has ended: the host and the words of
// its line. Freed by the report.
struct CPending {
  // May be null; then the end of the child is not shown.
  CHostService* host;
  std::string shown;
  std::string what;
};

// The code is in the platform's own numbering, a Win32 code on Windows, so the platform must
// supply its text.
std::string Reason(int error) {
  char text[256];
  platform::ErrorText(error, text, sizeof text);
  return text;
}

// Runs on the platform's waiting thread, perhaps before Start has returned. Exit code 0 without a
// signal leaves the line empty and shows nothing, but the record is still freed.
void Ended(void* context, const platform::ChildEnd& end) {
  auto* pending = static_cast<CPending*>(context);
  std::string line;
  // The signal goes first: when one is set, the exit code is not looked at.
  if (end.signal != 0) {
    line = pending->shown + " was killed by signal " + std::to_string(end.signal);
    if (end.signalName != nullptr && *end.signalName != '\0')
      line += std::string(" (") + end.signalName + ")";
  } else if (end.exitCode != 0) {
    line = pending->shown + " ended with exit code " + std::to_string(end.exitCode);
  }
  if (!line.empty() && pending->host != nullptr) {
    line += " (" + pending->what + ")";
    pending->host->ShowStatus(line.c_str());
  }
  delete pending;
}

// The first word of a command line the plug-in built (never quoted).
std::string Program(const char* commandLine) {
  std::string line(commandLine);
  // Without a space, find gives npos and substr returns the whole line.
  return line.substr(0, line.find(' '));
}

// A word that may stand in a child's environment: nothing that a shell or
// a recipe could take for more than a name or a number.
bool SafeWord(const std::string& value) {
  constexpr size_t kMaxLength = 64;
  if (value.empty() || value.size() > kMaxLength) return false;
  for (char c : value) {
    bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

const char* SafeOrNone(const std::string& value) {
  return SafeWord(value) ? value.c_str() : nullptr;
}

}  // namespace

bool Start(const char* commandLine, const char* shownLine, const char* what, CHostService* host,
           const CChildFacts& facts) {
  const platform::ChildVariable variables[] = {
      {kModuleVariable, SafeOrNone(facts.module)},
      {kEventTypeVariable, SafeOrNone(facts.eventType)},
      {kKeyVariable, SafeOrNone(facts.key)},
  };
  auto* pending = new CPending{host, shownLine, what};
  int error = platform::StartDetached(commandLine, true, true, &Ended, pending, variables);
  if (error == 0) return true;
  delete pending;
  if (host != nullptr) {
    std::string line =
        "cannot start " + Program(commandLine) + ": " + Reason(error) + " (" + what + ")";
    host->ShowStatus(line.c_str());
  }
  return false;
}

std::string NameProblem(const char* program) {
  std::string name(program != nullptr ? program : "");
  size_t blank = name.find(' ');
  if (blank == std::string::npos) return "";
  std::string renamed = name;
  for (char& c : renamed) {
    if (c == ' ') c = '_';
  }
  size_t dot = renamed.rfind('.');
  std::string base = renamed.substr(0, dot);
  return "the name " + name + " holds a blank, and a command line splits at blanks, so '" +
         name.substr(0, blank) + "' would be started instead; rename the module file and its " +
         "command file without blanks (e.g. " + base + " and " + renamed + ")";
}

bool SayProblem(const char* program, const char* consequence, CHostService* host) {
  if (std::string named = NameProblem(program); !named.empty()) {
    if (host != nullptr) {
      std::string line =
          "warning: cannot start " + std::string(program) + ": " + named + "; " + consequence;
      host->ShowStatus(line.c_str());
    }
    return true;
  }
  int others = 0;
  char found[1024];
  platform::MapFileName(program, found, sizeof found, &others);
  if (others > 0 && host != nullptr) {
    std::string line = std::string(found) + " is used; " + std::to_string(others) +
                       " other file(s) in the working directory differ from its name only in "
                       "case and are ignored: remove or rename them";
    host->ShowStatus(line.c_str());
  }
  int error = platform::ProgramProblem(program);
  if (error == 0) {
    char file[1024];
    if (!platform::ProgramHasCrlf(program, file, sizeof file)) return false;
    if (host != nullptr) {
      std::string line = std::string("warning: ") + file +
                         " has CRLF (Windows) line ends: its interpreter takes each CR as part "
                         "of the line, so commands are not found and arguments end in a CR; "
                         "convert it: sed -i 's/\\r$//' " +
                         file;
      host->ShowStatus(line.c_str());
    }
    return true;
  }
  if (host == nullptr) return true;
  std::string line =
      std::string("warning: cannot start ") + program + ": " + Reason(error) + "; " + consequence;
  host->ShowStatus(line.c_str());
  return true;
}

}  // namespace handoff
