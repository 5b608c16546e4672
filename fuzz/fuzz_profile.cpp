// SPDX-License-Identifier: Apache-2.0
// The settings store reading and writing arbitrary file contents: the INI
// text in memory (platform::CIniText), the same write through the file
// (platform::UpdateIniFile) and through the host's profile class
// (CUserProfile), in a scratch folder.
//
// Input: one byte choosing the names, one byte of value length (0-63), the
// value, then the file's content. With bit 7 of the first byte set, section
// and key are taken from the input too (they may then be names that cannot
// stand in a file, which the store must refuse without a change).
//
// Checked: a write then a read gives back the value (as a read normalises
// it: line breaks stored as blanks, blanks at the ends trimmed, one pair of
// quotes stripped); every other key reads as before; an existing key's write
// changes bytes of its own line only, a new key only adds bytes; the file on
// disk ends up exactly as the text in memory, with no temporary file left;
// the profile class reads what was written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/host/zodivev.h"
#include "fuzz/fuzz_support.h"
#include "platform/ini_file.h"

namespace {

const char* const kSections[] = {"Config", "config", "WatchDog", "MelderFilter", "Messages", "a b"};
const char* const kKeys[] = {"Port", "PORT", "Timeout", "Pos1", "8000", "k"};

[[noreturn]] void Fail(const char* what, const std::string& before, const std::string& after) {
  std::fprintf(stderr, "%s\n--- before (%zu bytes)\n%s\n--- after (%zu bytes)\n%s\n---\n", what,
               before.size(), before.c_str(), after.size(), after.c_str());
  std::abort();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What a read gives back for a value that was written.
std::string AsRead(std::string_view value) {
  std::string clean(value);
  for (char& c : clean)
    if (c == '\r' || c == '\n') c = ' ';
  std::string_view v = Trim(clean);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Section and key names that the text appears to hold: every "[name" and
// every "key=" line, loosely, so that the check reaches what the store
// itself would find.
std::vector<std::pair<std::string, std::string>> Candidates(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string section;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = Trim(line);
    if (!l.empty() && l.front() == '[') {
      std::string_view name = l.substr(1);
      section = std::string(Trim(name.substr(0, name.find(']'))));
    } else if (size_t eq = l.find('='); eq != std::string_view::npos) {
      out.emplace_back(section, std::string(Trim(l.substr(0, eq))));
    }
    if (out.size() > 64) break;
  }
  return out;
}

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::EnterScratchDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t names = data[0];
  size_t valueLen = data[1] & 63;
  size_t at = 2;
  if (valueLen > size - at) valueLen = size - at;
  std::string value(reinterpret_cast<const char*>(data + at), valueLen);
  at += valueLen;
  std::string section = kSections[(names & 7) % 6];
  std::string key = kKeys[((names >> 3) & 7) % 6];
  bool fromList = true;
  if ((names & 0x80) != 0 && at + 2 <= size) {
    // Names from the input: a length byte each, up to 7 bytes.
    size_t sl = data[at] & 7, kl = (data[at] >> 4) & 7;
    ++at;
    if (sl + kl <= size - at) {
      section.assign(reinterpret_cast<const char*>(data + at), sl);
      key.assign(reinterpret_cast<const char*>(data + at + sl), kl);
      at += sl + kl;
      fromList = false;
    }
  }
  const std::string before(reinterpret_cast<const char*>(data + at), size - at);

  // ---- In memory.
  platform::CIniText text(before);
  const auto candidates = Candidates(before);
  std::vector<std::pair<bool, std::string>> old;
  for (const auto& [s, k] : candidates) {
    std::string v;
    bool found = text.Get(s, k, &v);
    old.emplace_back(found, v);
  }
  std::string previous;
  const bool existed = text.Get(section, key, &previous);
  const bool stored = text.Set(section, key, value);
  const std::string& after = text.Text();
  if (!stored) {
    if (after != before) Fail("a refused write changed the text", before, after);
    if (fromList) Fail("a valid name was refused", before, after);
  } else {
    std::string got;
    if (!text.Get(section, key, &got)) Fail("the key written cannot be read", before, after);
    if (got != AsRead(value)) Fail("the value read is not the value written", before, after);
    for (size_t i = 0; i < candidates.size(); ++i) {
      const auto& [s, k] = candidates[i];
      if (SameName(s, section) && SameName(k, key)) continue;
      std::string v;
      bool found = text.Get(s, k, &v);
      const std::string& was = old[i].second;
      if (found != old[i].first || v != was) Fail("another key changed", before, after);
    }
    // Where the texts differ: a common head and tail around the change.
    size_t p = 0;
    while (p < before.size() && p < after.size() && before[p] == after[p]) ++p;
    size_t q = 0;
    while (q < before.size() - p && q < after.size() - p &&
           before[before.size() - 1 - q] == after[after.size() - 1 - q])
      ++q;
    std::string_view oldMiddle(before.data() + p, before.size() - p - q);
    std::string_view newMiddle(after.data() + p, after.size() - p - q);
    if (existed) {
      if (oldMiddle.find('\n') != std::string_view::npos ||
          newMiddle.find('\n') != std::string_view::npos)
        Fail("rewriting a key touched more than its line", before, after);
    } else if (!oldMiddle.empty()) {
      Fail("adding a key changed existing bytes", before, after);
    }
  }

  // ---- Through the file.
  const char* path = "profile.ini";
  WriteAll(path, before);
  std::string error;
  int code = 0;
  const bool saved = platform::UpdateIniFile(path, section, key, value, &error, &code);
  const std::string onDisk = ReadAll(path);
  if (saved != stored) Fail("the file store and the text disagree on the names", before, onDisk);
  if (onDisk != after) Fail("the file differs from the text in memory", after, onDisk);
  struct stat st {};
  if (stat("profile.ini.tmp", &st) == 0) Fail("a temporary file was left", before, onDisk);
  std::string reread;
  if (!platform::ReadIniFile(path, false, &reread, &error) || reread != onDisk)
    Fail("ReadIniFile does not give the file back", onDisk, reread);

  // ---- Through the host's profile class (names without NUL bytes only).
  if (stored && section.find('\0') == std::string::npos && key.find('\0') == std::string::npos &&
      value.find('\0') == std::string::npos) {
    const std::string expected = AsRead(value);
    {
      CUserProfile profile(path, 0);
      if (profile.OpenProfile() == 0) Fail("the profile cannot open the file", onDisk, "");
      char out[64];
      profile.ReadProfileString(section.c_str(), key.c_str(), "-", sizeof out, out);
      if (expected.compare(0, sizeof out - 1, out) != 0 ||
          std::strlen(out) != std::min(expected.size(), sizeof out - 1))
        Fail("the profile reads another value", onDisk, out);
      long n = static_cast<long>(valueLen) * 1000003L - 77;
      profile.WriteProfileInt(section.c_str(), "Written", n);
      profile.CloseProfile();
      CUserProfile again(path, 0);
      long back = 0;
      if (again.OpenProfile() == 0) Fail("the profile cannot reopen the file", onDisk, "");
      again.ReadProfileInt(section.c_str(), "Written", -1, &back);
      // The key "Written" may already have stood in the file under another
      // spelling; the write replaced its value all the same.
      if (back != n)
        Fail("the profile does not read back the integer it wrote", onDisk, ReadAll(path));
      again.CloseProfile();
    }
  }
  unlink(path);
  return 0;
}
