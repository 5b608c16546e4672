// SPDX-License-Identifier: Apache-2.0
// The one "did you mean" of the package's words: the known name nearest to
// a mistyped one (a settings key, a word of a command line). Inline, so that
// the plug-in's settings findings take it without linking the command-line
// library.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

namespace nearest_detail {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, replace, swap of two neighbours) from a to b,
// without regard to ASCII case.
inline size_t Distance(std::string_view a, std::string_view b) {
  const size_t n = b.size() + 1;
  std::vector<size_t> before(n), last(n), row(n);
  for (size_t j = 0; j < n; ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j < n; ++j) {
      const bool same = Lower(a[i - 1]) == Lower(b[j - 1]);
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) &&
          Lower(a[i - 2]) == Lower(b[j - 1]))
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    before.swap(last);
    last.swap(row);
  }
  return last[b.size()];
}

}  // namespace nearest_detail

// The name of `names` nearest to `word` (ASCII case ignored; the first of
// equally near ones), "" when none is close enough to be what was meant: a
// word a quarter of whose letters (at least one, at most three) were
// mistyped, dropped, added or swapped still finds its name; one further off
// is taken for a word of its own.
inline std::string NearestName(std::string_view word, const std::vector<std::string>& names) {
  const size_t allowed = std::clamp<size_t>(word.size() / 4, 1, 3);
  std::string best;
  size_t bestDistance = allowed + 1;
  for (const std::string& name : names) {
    const size_t d = nearest_detail::Distance(word, name);
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace cmdline
