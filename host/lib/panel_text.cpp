// SPDX-License-Identifier: Apache-2.0
// Panel text as the host shows it: converted from the panel's character set
// to UTF-8 (iconv), with control bytes and bytes that do not convert escaped
// as \xNN, for the text status lines and as JSON strings.
#include "host/lib/panel_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/lib/json_text.h"

namespace zodivev {
namespace {

// An iconv descriptor keeps a shift state, so conversions take turns.
std::mutex& CharsetLock() {
  static std::mutex lock;
  return lock;
}
iconv_t g_charset = reinterpret_cast<iconv_t>(-1);

bool HasCharset() { return g_charset != reinterpret_cast<iconv_t>(-1); }

// One stretch of a converted text: UTF-8 bytes, or a byte that did not
// convert (badByte 0..255).
struct CPiece {
  std::string utf8;
  int badByte = -1;
};

std::vector<CPiece> Convert(iconv_t cd, const char* text) {
  std::vector<CPiece> pieces(1);
  char* in = const_cast<char*>(text);
  size_t inLeft = std::strlen(text);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string buffer(4 * inLeft + 16, '\0');
  while (inLeft > 0) {
    char* out = buffer.data();
    size_t outLeft = buffer.size();
    size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
    int err = errno;
    pieces.back().utf8.append(buffer.data(), buffer.size() - outLeft);
    if (r != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    // EILSEQ, or EINVAL for a sequence cut off at the end: that byte is
    // shown as it is and the conversion goes on after it.
    pieces.back().badByte = static_cast<unsigned char>(*in);
    pieces.emplace_back();
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* out = buffer.data();
  size_t outLeft = buffer.size();
  iconv(cd, nullptr, nullptr, &out, &outLeft);
  pieces.back().utf8.append(buffer.data(), buffer.size() - outLeft);
  return pieces;
}

// A converted C1 control (U+0080 to U+009F, UTF-8 C2 80 to C2 9F): a
// terminal may act on it as on ESC sequences, so it is shown escaped too.
bool IsC1(const std::string& utf8, size_t i) {
  return i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i]) == 0xC2 &&
         static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
}

std::string EscapePieces(const std::vector<CPiece>& pieces) {
  std::string out;
  for (const CPiece& p : pieces) {
    size_t from = 0;
    for (size_t i = 0; i < p.utf8.size(); ++i) {
      if (!IsC1(p.utf8, i)) continue;
      out += EscapeControlBytes(p.utf8.substr(from, i - from).c_str());
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(p.utf8[i + 1]));
      out += buf;
      from = ++i + 1;
    }
    out += EscapeControlBytes(p.utf8.substr(from).c_str());
    if (p.badByte >= 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", p.badByte);
      out += buf;
    }
  }
  return out;
}

// A converted text as a JSON string: each stretch as AppendJsonText has it
// (UTF-8 already); a byte that did not convert stands as the text \xNN.
void AppendJsonPieces(std::string* out, const std::vector<CPiece>& pieces) {
  out->push_back('"');
  for (const CPiece& piece : pieces) {
    out->append(JsonTextBody(piece.utf8));
    if (piece.badByte >= 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\\\x%02X", piece.badByte);
      out->append(buf);
    }
  }
  out->push_back('"');
}
}  // namespace

bool SetPanelCharset(const char* name) {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  if (name != nullptr && *name != '\0') {
    cd = iconv_open("UTF-8", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // The plug-in's texts are 8-bit and NUL-terminated, and the host's
    // escaping works on ASCII: a charset that moves ASCII (UTF-16, EBCDIC)
    // cannot be what the panel sends.
    std::string ascii = "\t";
    for (char c = ' '; c <= '~'; ++c) ascii.push_back(c);
    std::vector<CPiece> probe = Convert(cd, ascii.c_str());
    if (probe.size() != 1 || probe[0].utf8 != ascii) {
      iconv_close(cd);
      return false;
    }
  }
  std::lock_guard<std::mutex> guard(CharsetLock());
  if (HasCharset()) iconv_close(g_charset);
  g_charset = cd;
  return true;
}

std::string EscapeControlBytes(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    // "\x" always starts an escape, so a backslash is escaped itself only
    // where an x follows: Windows paths stay readable.
    bool startsEscape = *p == '\\' && (p[1] == 'x' || p[1] == 'X');
    if (*p < 0x20 || *p == 0x7F || startsEscape) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", *p);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(*p));
    }
  }
  return out;
}

std::string PanelTextShown(const char* text) {
  std::lock_guard<std::mutex> guard(CharsetLock());
  return HasCharset() ? EscapePieces(Convert(g_charset, text)) : EscapeControlBytes(text);
}

void AppendPanelTextJson(std::string* out, const char* text) {
  std::lock_guard<std::mutex> guard(CharsetLock());
  if (HasCharset())
    AppendJsonPieces(out, Convert(g_charset, text));
  else
    AppendJsonText(out, text);
}

}  // namespace zodivev
