// SPDX-License-Identifier: Apache-2.0
// What the plug-in's files and paths look like on the platform the tests run
// on: "\" paths and text-mode CR LF line ends on Windows, "/" and LF
// elsewhere. Tests that hold for both builds state their expectations in the
// POSIX form and let these turn them into the platform's.
#pragma once

#include <string>

namespace testsupport {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// "log/x.LOG" with the platform's separator, as the plug-in builds its paths.
inline std::string NativePath(std::string path) {
  for (char& c : path)
    if (c == '/') c = kPathSeparator;
  return path;
}

// The bytes that a file written in text mode holds for `text`.
inline std::string TextModeBytes(const std::string& text) {
#ifdef _WIN32
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

}  // namespace testsupport
