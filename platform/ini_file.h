// The settings and message files: an INI text edited line by line, so that a
// hand-edited file keeps every byte that a write does not change.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Section and key names match without regard to case; the first of duplicate
// keys wins; a value reads trimmed of blanks, with one pair of matching quotes
// stripped. A write replaces the value in place, adds a new key at the end of
// its section and a new section at the end of the text, and keeps the line
// ends of the text. A CR or LF in a value is stored as a blank.
class CIniText {
 public:
  CIniText() = default;
  explicit CIniText(std::string text) : text_(std::move(text)) {}

  bool Get(std::string_view section, std::string_view key, std::string* value) const;
  void Set(std::string_view section, std::string_view key, std::string_view value);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Reads the whole file at `path` into `text`. With `create`, a missing file is
// made (empty). On failure returns false and says why in `error`.
bool ReadIniFile(const char* path, bool create, std::string* text, std::string* error);

// Sets one key in the file at `path` under an advisory lock: reads the file
// afresh, applies the write, and when the bytes change saves atomically
// (temporary file in the same folder, fsync, rename, mode kept). A write that
// leaves the bytes as they were does not touch the file. Creates a missing file.
bool UpdateIniFile(const char* path, std::string_view section, std::string_view key,
                   std::string_view value, std::string* error);

}  // namespace platform
