// SPDX-License-Identifier: Apache-2.0
// Line-editing INI text: reads and writes single keys and keeps every byte
// that a write does not change.
#include "platform/ini_file.h"

#include <cerrno>

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The line end of a file that has none yet: the platform's own, as its
// editors and the system's profile functions write it.
#ifdef _WIN32
constexpr std::string_view kNewLineEnd = "\r\n";
#else
constexpr std::string_view kNewLineEnd = "\n";
#endif

// What ends a last line that has no line end yet: after a lone CR only the
// LF that makes it a CR LF, else a second CR would become part of the line.
std::string_view EndOfLastLine(const std::string& text, std::string_view eol) {
  return (!text.empty() && text.back() == '\r') ? std::string_view("\n") : eol;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool ValidSection(std::string_view s) {
  return !s.empty() && Trim(s).size() == s.size() && !HasLineBreak(s) &&
         s.find(']') == std::string_view::npos;
}

// A key must not read as a comment or a section header either.
bool ValidKey(std::string_view k) {
  return !k.empty() && Trim(k).size() == k.size() && !HasLineBreak(k) &&
         k.find('=') == std::string_view::npos && k.front() != ';' && k.front() != '#' &&
         k.front() != '[';
}

// What one pass over the text found for a section and key.
struct CLookup {
  bool section = false;                 // the first section of that name exists
  bool key = false;                     // and holds the key
  size_t valueBegin = 0, valueEnd = 0;  // the key's value bytes
  // End of the last non-blank, non-comment line of the section (the header
  // at least), line end included, and whether that line has a line end.
  size_t lastLineNext = 0;
  bool lastLineHasEol = false;
  // The text's own line end (from its first line), "" when it has none yet.
  std::string_view eol;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the lines start: after a byte-order mark.
size_t ContentStart(std::string_view text) {
  return HasByteOrderMark(text) ? kByteOrderMark.size() : 0;
}

// Whether the text's last line (the one its final line end closes, if it
// has one) holds only blanks. Not for an empty text.
bool LastLineBlank(const std::string& text) {
  const size_t start = ContentStart(text);
  size_t end = text.size();
  if (end > start && text[end - 1] == '\n') --end;
  if (end > start && text[end - 1] == '\r') --end;
  size_t lineStart = end > start ? text.rfind('\n', end - 1) : std::string::npos;
  lineStart = (lineStart == std::string::npos || lineStart < start) ? start : lineStart + 1;
  return Trim(std::string_view(text).substr(lineStart, end - lineStart)).empty();
}

// Outside the section only a header matters: the start of the next line at
// or after `pos` that begins with '[' (after blanks), or npos. A large file
// of other sections so costs a search for one byte rather than a look at
// each line.
size_t NextHeaderLine(const std::string& text, size_t pos) {
  for (;;) {
    size_t bracket = text.find('[', pos);
    if (bracket == std::string::npos) return std::string::npos;
    size_t lineStart = text.rfind('\n', bracket);
    lineStart = (lineStart == std::string::npos || lineStart < pos) ? pos : lineStart + 1;
    bool leadsTheLine = true;
    for (size_t i = lineStart; i < bracket; ++i) leadsTheLine = leadsTheLine && IsBlank(text[i]);
    if (leadsTheLine) return lineStart;
    size_t lf = text.find('\n', bracket);
    if (lf == std::string::npos) return std::string::npos;
    pos = lf + 1;
  }
}

// The key's value in `text`: `line` is the key's line, trimmed, with its '='
// at `eq`; the line ends (its line end left out) at `end`.
void TakeValue(const std::string& text, std::string_view line, size_t eq, size_t end,
               CLookup* found) {
  // Positions in the text: the line view starts at its first non-blank.
  size_t lineBegin = static_cast<size_t>(line.data() - text.data());
  size_t begin = lineBegin + eq + 1;
  size_t stop = lineBegin + line.size();
  // An empty value keeps the blanks after '=': "k = " becomes "k = 5".
  while (begin < end && IsBlank(text[begin])) ++begin;
  if (stop < begin) stop = begin;
  found->key = true;
  found->valueBegin = begin;
  found->valueEnd = stop;
}

CLookup Find(const std::string& text, std::string_view section, std::string_view key) {
  CLookup found;
  bool inSection = false;
  const size_t start = ContentStart(text);
  size_t pos = start;
  while (pos < text.size()) {
    // The first line is looked at in any case: it gives the text's line end.
    if (!inSection && pos > start) {
      pos = NextHeaderLine(text, pos);
      if (pos == std::string::npos) break;
    }
    size_t lf = text.find('\n', pos);
    bool hasEol = lf != std::string::npos;
    size_t next = hasEol ? lf + 1 : text.size();
    size_t end = hasEol ? lf : text.size();
    // A CR ends the last line too: the line must read the same once a write
    // has put a line end after it.
    if (end > pos && text[end - 1] == '\r') --end;
    if (hasEol && found.eol.empty())
      found.eol = (end < lf) ? std::string_view("\r\n") : std::string_view("\n");

    std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
    if (!line.empty() && line.front() == '[') {
      if (inSection) break;  // the section ends at the next header
      if (!found.section) {
        std::string_view name = line.substr(1);
        name = Trim(name.substr(0, name.find(']')));
        if (SameName(name, section)) {
          inSection = found.section = true;
          found.lastLineNext = next;
          found.lastLineHasEol = hasEol;
        }
      }
    } else if (inSection && !line.empty() && line.front() != ';' && line.front() != '#') {
      found.lastLineNext = next;
      found.lastLineHasEol = hasEol;
      size_t eq = line.find('=');
      if (eq != std::string_view::npos && SameName(Trim(line.substr(0, eq)), key)) {
        TakeValue(text, line, eq, end, &found);
        return found;
      }
    }
    pos = next;
  }
  return found;
}

}  // namespace

bool HasByteOrderMark(std::string_view text) { return text.substr(0, 3) == kByteOrderMark; }

bool CIniText::Get(std::string_view section, std::string_view key, std::string* value) const {
  if (!ValidSection(section) || !ValidKey(key)) return false;
  CLookup found = Find(text_, section, key);
  if (!found.key) return false;
  std::string_view v(text_.data() + found.valueBegin, found.valueEnd - found.valueBegin);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  value->assign(v);
  return true;
}

std::vector<CIniText::CKeyLine> CIniText::Keys() const {
  std::vector<CKeyLine> keys;
  std::string section;
  int number = 0;
  for (size_t pos = ContentStart(text_); pos < text_.size();) {
    ++number;
    size_t lf = text_.find('\n', pos);
    size_t end = lf == std::string::npos ? text_.size() : lf;
    std::string_view line = std::string_view(text_).substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    pos = lf == std::string::npos ? text_.size() : lf + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      std::string_view name = line.substr(1);
      section.assign(Trim(name.substr(0, name.find(']'))));
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string_view::npos)
      keys.push_back(CKeyLine{section, std::string(Trim(line.substr(0, eq))), number});
  }
  return keys;
}

bool CIniText::Set(std::string_view section, std::string_view key, std::string_view value,
                   bool* changed) {
  if (changed != nullptr) *changed = false;
  if (!ValidSection(section) || !ValidKey(key)) return false;
  if (changed != nullptr) *changed = true;  // but for an unchanged value, below
  std::string clean(value);
  for (char& c : clean) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  CLookup found = Find(text_, section, key);
  if (found.key) {
    size_t length = found.valueEnd - found.valueBegin;
    if (text_.compare(found.valueBegin, length, clean) != 0)
      text_.replace(found.valueBegin, length, clean);
    else if (changed != nullptr)
      *changed = false;
    return true;
  }
  std::string_view eol = found.eol.empty() ? kNewLineEnd : found.eol;
  std::string entry(key);
  entry += '=';
  entry += clean;
  if (found.section) {
    // After a line without line end (the text's last), the new line becomes
    // the last one and goes without a line end in its turn.
    std::string insert;
    if (found.lastLineHasEol) {
      insert = entry;
      insert += eol;
    } else {
      insert = EndOfLastLine(text_, eol);
      insert += entry;
    }
    text_.insert(found.lastLineNext, insert);
    return true;
  }
  std::string block;
  const bool empty = text_.size() == ContentStart(text_);
  bool endsWithEol = !empty && text_.back() == '\n';
  if (!empty) {
    if (!endsWithEol) block += EndOfLastLine(text_, eol);
    if (!LastLineBlank(text_)) block += eol;  // one blank line between sections
  }
  block += '[';
  block += section;
  block += ']';
  block += eol;
  block += entry;
  if (empty || endsWithEol) block += eol;
  text_ += block;
  return true;
}

bool UpdateIniFile(const char* path, std::string_view section, std::string_view key,
                   std::string_view value, std::string* error, int* errorCode) {
  return UpdateIniFile(path,
                       {CIniEntry{std::string(section), std::string(key), std::string(value)}},
                       error, errorCode);
}

bool SetEntries(CIniText* ini, const std::vector<CIniEntry>& entries, const char* path,
                bool* changed, std::string* error, int* errorCode) {
  for (const CIniEntry& e : entries) {
    bool thisChanged = false;
    if (!ini->Set(e.section, e.key, e.value, &thisChanged)) {
      if (error != nullptr) {
        *error = "cannot store [" + e.section + "] " + e.key + " in " + path +
                 ": a section or key name that cannot stand in the file";
      }
      if (errorCode != nullptr) *errorCode = EINVAL;
      return false;
    }
    *changed = *changed || thisChanged;
  }
  return true;
}

}  // namespace platform
