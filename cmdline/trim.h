// SPDX-License-Identifier: Apache-2.0
// The one trim of the package's words: option values, port names and
// settings lines are taken without the blanks around them. Inline, so that
// libzodivev's port names take it without linking the command-line library.
#pragma once

#include <string>
#include <string_view>

namespace cmdline {

// `text` without `blanks` at either end (blanks and tabs unless told).
inline std::string TrimBlanks(std::string_view text, std::string_view blanks = " \t") {
  const size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  return std::string(text.substr(b, text.find_last_not_of(blanks) - b + 1));
}

}  // namespace cmdline
