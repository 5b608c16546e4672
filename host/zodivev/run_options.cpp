// Parsing of the options shared by `run` and `check`.
#include "host/zodivev/run_options.h"

#include <cstdio>
#include <cstdlib>

#include "host/lib/hostlib.h"
#include "host/zodivev/commands.h"

namespace zodivev {
namespace {

#ifdef _WIN32
const char kPortMapExample[] = "NAME=PORT, e.g. COM2=COM5";
#else
const char kPortMapExample[] = "NAME=DEVICE, e.g. COM2=/dev/ttyUSB0";
#endif

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
}  // namespace

int ParseRunOptions(const char* command, const std::vector<std::string>& args, CRunOptions* o) {
  const std::string cmd = command;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        Complain(cmd + ": " + a + " needs a value");
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--workdir") {
      if (!value(&o->workdir)) return 2;
    } else if (a == "--windows-dir") {
      if (!value(&o->windowsDir)) return 2;
    } else if (a == "--run-dir") {
      if (!value(&o->runDir)) return 2;
    } else if (a == "--port-map") {
      if (!value(&v)) return 2;
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        Complain(cmd + ": --port-map takes " + kPortMapExample + " (got '" + v + "')");
        return 2;
      }
      MapPort(v.substr(0, eq), v.substr(eq + 1));
      o->mapped.push_back(Trimmed(v.substr(0, eq)));
    } else if (a == "--status-format") {
      if (!value(&o->statusFormat)) return 2;
      if (o->statusFormat != "text" && o->statusFormat != "json") {
        Complain(cmd + ": --status-format takes text or json (got '" + o->statusFormat + "')");
        return 2;
      }
    } else if (a == "--status-queue") {
      if (!value(&v)) return 2;
      char* end = nullptr;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      // A million lines of a few hundred bytes each is as much memory as a
      // host should spend on lines that nobody reads.
      if (v.empty() || v[0] == '-' || *end != '\0' || n < 1 || n > 1000000) {
        Complain(cmd + ": --status-queue takes a number of lines from 1 to 1000000 (got '" + v +
                 "')");
        return 2;
      }
      o->statusQueue = static_cast<size_t>(n);
    } else if (a == "--panel-charset") {
      if (!value(&v)) return 2;
      if (!SetPanelCharset(v.c_str())) {
        Complain(cmd + ": --panel-charset " + v +
                 ": not a charset that iconv can convert to UTF-8 as 8-bit text (see iconv -l; "
                 "e.g. CP850 or ISO-8859-1)");
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      PrintUsage(stdout);
      return 1;
    } else if (!a.empty() && a[0] == '-') {
      Complain(cmd + ": unknown option " + a);
      PrintUsage(stderr);
      return 2;
    } else {
      o->modules.push_back(a);
    }
  }
  return 0;
}

}  // namespace zodivev
