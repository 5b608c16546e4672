// SPDX-License-Identifier: Apache-2.0
#include "host/lib/json_text.h"

#include <cstdio>

namespace zodivev {
namespace {

unsigned char Byte(const std::string& text, size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// The bytes that follow a lead byte, and the range of the first of them
// (the others are 80 to BF); 0 for a byte that leads no sequence.
size_t Continuations(unsigned char lead, unsigned char* low, unsigned char* high) {
  *low = 0x80;
  *high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) *low = 0xA0;   // overlong below
    if (lead == 0xED) *high = 0x9F;  // surrogates above
    return 2;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) *low = 0x90;   // overlong below
    if (lead == 0xF4) *high = 0x8F;  // past U+10FFFF above
    return 3;
  }
  return 0;
}

}  // namespace

bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    if (Byte(text, i) < 0x80) {
      ++i;
      continue;
    }
    unsigned char low, high;
    const size_t more = Continuations(Byte(text, i), &low, &high);
    if (more == 0 || text.size() - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char b = Byte(text, i + k);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
    }
    i += more + 1;
  }
  return true;
}

std::string JsonTextBody(const std::string& text) {
  const bool utf8 = IsUtf8(text);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned code = Byte(text, i);
    bool escape = code < 0x20 || code == 0x7F || (code >= 0x80 && !utf8);
    if (utf8 && code == 0xC2 && Byte(text, i + 1) <= 0x9F) {  // a C1 control
      code = Byte(text, ++i);
      escape = true;
    }
    if (code == '"' || code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code));
    } else if (escape) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", code);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(code));
    }
  }
  return out;
}

void AppendJsonText(std::string* out, const std::string& text) {
  out->push_back('"');
  out->append(JsonTextBody(text));
  out->push_back('"');
}

}  // namespace zodivev
