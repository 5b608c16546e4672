// SPDX-License-Identifier: Apache-2.0
// zodivev status: the host's status document (the status socket's JSON) read
// back and shown as a table for a person or as metrics in Prometheus' text
// format. The same on every platform; only the socket is POSIX's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zodivev {
namespace statusview {

// A JSON value, as far as the document needs: numbers are integers.
struct CJson {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t number = 0;
  std::string text;
  std::vector<CJson> items;
  std::vector<std::pair<std::string, CJson>> members;

  // The member `name`, or a null value when there is none (or this is no
  // object).
  const CJson& operator[](const std::string& name) const;
  bool IsNull() const { return kind == Kind::kNull; }
};

// Reads a status document by statusdoc::Read's rules (the relay's link
// health keeps the same); false, with what is wrong, for anything else.
bool ParseJson(const std::string& text, CJson* out, std::string* error);

// "2027-01-01T14:00:00+01:00" as seconds since the epoch; false when the
// text is no such time.
bool ParseIsoTime(const std::string& text, int64_t* seconds);

// Whether every port of the document is open and its panel polls: the exit
// code of zodivev status (0 yes, 1 no).
bool AllWell(const CJson& document);

// One row per module: port, state, last byte, panel, events, failed
// hand-offs; then a line for each port that is not open, with why.
std::string Table(const CJson& document, int64_t nowSeconds);

// Prometheus' text exposition format: zodivev_ names with their units,
// module and port labels, counters as _total, HELP and TYPE lines.
// zodivev_up says whether a host answered (`document` nullptr: none did).
// Every series carries `site`, so that the files of two hosts in one
// textfile folder (or one Prometheus) never hold the same series.
std::string Prometheus(const CJson* document, const std::string& site);

}  // namespace statusview
}  // namespace zodivev
