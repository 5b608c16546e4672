// SPDX-License-Identifier: Apache-2.0
// The settings and message files: an INI text edited line by line, so that a
// hand-edited file keeps every byte that a write does not change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The text of one INI file.
//
// A line is its bytes up to LF; a CR before the LF belongs to the line end.
// Leading and trailing blanks (space, tab) of a line do not count. A line
// whose first byte is ';' or '#' is a comment; "[name]" starts a section (the
// name ends at the first ']'); "key=value" is a key of the section above it
// (the key ends at the first '='). Lines before the first section and lines
// of no such form belong to no key and are kept as they are.
//
// Section and key names match without regard to (ASCII) case; of duplicate
// sections only the first counts, and of duplicate keys in it only the first.
// A value reads trimmed of blanks, with one pair of matching quotes (" or ')
// stripped.
//
// Set replaces only the value's bytes of an existing key line (the key's own
// spelling, the blanks around '=' and the line end stay). A new key goes on a
// line of its own after the last non-blank, non-comment line of its section
// (so the blank lines and comments that lead into the next section stay
// before it); a missing section is added at the end of the text, after one
// blank line when the text does not already end with one. New lines take the
// line end of the text's first line (LF when it has none), and a text that
// ends without a line end still does so afterwards. A CR or LF in a value is
// stored as a blank, so a value can never start a line of its own.
//
// A UTF-8 byte-order mark at the start of the text (Windows' Notepad saves
// one) is not part of the first line: it is read past and kept where it is,
// and a text that holds nothing else counts as empty.
//
// Each call is one pass over the text. Not thread-safe: one owner at a time.
class CIniText {
 public:
  CIniText() = default;
  explicit CIniText(std::string text) : text_(std::move(text)) {}

  // True (and the value in `value`) when the key stands in the section.
  bool Get(std::string_view section, std::string_view key, std::string* value) const;
  // Stores the value. false, and the text unchanged, for a name that cannot
  // stand in the file: empty, with blanks at its ends, a CR or LF, a '=' in a
  // key or a ']' in a section name.
  // `changed`, when given, tells whether the text's bytes changed.
  bool Set(std::string_view section, std::string_view key, std::string_view value,
           bool* changed = nullptr);
  const std::string& Text() const { return text_; }

  // Every key line of the text in order, under the section it stands in as
  // written ("" before the first header); `line` counts from 1.
  struct CKeyLine {
    std::string section, key;
    int line;
  };
  std::vector<CKeyLine> Keys() const;

 private:
  std::string text_;
};

// True when the text starts with a UTF-8 byte-order mark.
bool HasByteOrderMark(std::string_view text);

// One key to store, as Set takes it.
struct CIniEntry {
  std::string section, key, value;
};

// Reads the whole file at `path` into `text`. With `create`, a missing file is
// made (empty, mode 0666 less the umask). On failure returns false, says what
// failed on which file and why in `error`, and leaves the errno value in
// `errorCode` when given.
bool ReadIniFile(const char* path, bool create, std::string* text, std::string* error,
                 int* errorCode = nullptr);

// Sets one key in the file at `path` under an advisory lock (writers of the
// same file, in this or other processes, take turns; POSIX locks the file
// itself, Windows a hidden "<file>.lock" beside it, since it cannot replace a
// file that another writer holds open): reads the file afresh, applies the
// write, and when the bytes change saves atomically (a temporary
// "<file>.tmp" in the same folder, flushed to disk, mode kept, renamed over
// the file). A write that leaves
// the bytes as they were does not touch the file. Creates a missing file. A
// symbolic link is followed and the file it names is replaced. On failure
// returns false with `error` and `errorCode` as for ReadIniFile; the file is
// then as it was.
bool UpdateIniFile(const char* path, std::string_view section, std::string_view key,
                   std::string_view value, std::string* error, int* errorCode = nullptr);
// As above for several keys in one read and one save: the file ends as the
// same writes one after the other would leave it. A name that cannot stand
// in the file fails the whole update, and the file stays as it was.
bool UpdateIniFile(const char* path, const std::vector<CIniEntry>& entries, std::string* error,
                   int* errorCode = nullptr);

// For the backends of UpdateIniFile: the entries set in `ini` one after the
// other; *changed set when the bytes changed. A name that cannot stand in the
// file stops it with false, `error` and `errorCode` (EINVAL) saying which.
bool SetEntries(CIniText* ini, const std::vector<CIniEntry>& entries, const char* path,
                bool* changed, std::string* error, int* errorCode);

}  // namespace platform
