// SPDX-License-Identifier: Apache-2.0
// The options of `zodivev status`, one table for both systems: the POSIX
// build reads them, the Windows build takes the same words and then says
// that the command is not there.
#pragma once

#include <string>

#include "cmdline/options.h"

namespace zodivev {

struct CStatusOptions {
  enum class Form { kTable, kJson, kPrometheus };
  Form form = Form::kTable;
  std::string path;      // --socket: the host's status socket; "" for the default
  std::string site;      // --site: the metrics' site label; "" for the default
  int watchSeconds = 0;  // --watch: look again every so many seconds; 0 for once
};

const cmdline::COptionTable<CStatusOptions>& StatusOptionTable();

}  // namespace zodivev
