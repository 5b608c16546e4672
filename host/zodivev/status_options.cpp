// SPDX-License-Identifier: Apache-2.0
// zodivev status's options and what each value may be.
#include "host/zodivev/status_options.h"

#include <cstdlib>

namespace zodivev {
namespace {

using cmdline::CRead;
using CTable = cmdline::COptionTable<CStatusOptions>;

// The relay's site words: what stands in an MQTT topic, a Home Assistant id
// and a label alike.
bool SiteWord(const std::string& v) {
  return !v.empty() && v.size() <= 64 &&
         v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
             std::string::npos;
}

// The document's form, which one option alone may choose.
CTable::Reader Form(CStatusOptions::Form f) {
  return [f](CStatusOptions* o, const std::string&, const std::string&) -> CRead {
    if (o->form != CStatusOptions::Form::kTable && o->form != f)
      return "give --json or --prometheus, not both";
    o->form = f;
    return {};
  };
}

CRead Site(CStatusOptions* o, const std::string&, const std::string& v) {
  if (!SiteWord(v))
    return "--site takes a site name, 1 to 64 letters, digits, _ or - as the relay's SITE= (got '" +
           v + "')";
  o->site = v;
  return {};
}

CRead Watch(CStatusOptions* o, const std::string&, const std::string& v) {
  char* end = nullptr;
  long n = v.empty() ? 2 : std::strtol(v.c_str(), &end, 10);
  if (!v.empty() && (*end != '\0' || n < 1 || n > 86400))
    return "--watch takes a number of seconds from 1 to 86400 (got '" + v + "')";
  o->watchSeconds = static_cast<int>(n);
  return {};
}

}  // namespace

const cmdline::COptionTable<CStatusOptions>& StatusOptionTable() {
  // Built at its first use, so that the usage, made at the start, can take its help.
  static const CTable table = {
      CTable::Action("json", Form(CStatusOptions::Form::kJson),
                     "the host's document as it came (schema 1)"),
      CTable::Action("prometheus", Form(CStatusOptions::Form::kPrometheus),
                     "metrics in Prometheus' text format, e.g. for\n"
                     "node-exporter's textfile collector; every\n"
                     "series is labelled site"),
      CTable::OptionalValue("watch", Watch, "SECONDS",
                            "look again every SECONDS (default 2) until\n"
                            "stopped"),
      CTable::NonEmpty("socket", &CStatusOptions::path, "the path of a host's status socket",
                       "PATH",
                       "the host's status socket (default:\n"
                       "./zodivev.status, else the only one of\n"
                       "/run/zodivev/*/zodivev.status)"),
      CTable::Value("site", Site, "NAME",
                    "the metrics' site label, as the relay's SITE=\n"
                    "(default: the machine's name and the host's\n"
                    "working folder's base name, e.g. gw01-main)"),
  };
  return table;
}

}  // namespace zodivev
