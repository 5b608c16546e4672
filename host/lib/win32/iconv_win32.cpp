// SPDX-License-Identifier: Apache-2.0
// iconv from single-byte Windows code pages to UTF-8 (include/iconv.h).
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/lib/win32/include/iconv.h"

namespace {

// Turns text in a single-byte code page into UTF-8 behind the iconv calls. Opening resolves the
// charset name to a code page number and keeps it in a heap object, whose address is the handle.
// Each conversion reads only that number, so nothing carries over between calls, and closing frees
// the object.
struct CConverter {
  UINT codePage;
};

std::string Upper(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p)
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  return out;
}

// The code page of a charset name; 0 when the name is none we know.
UINT CodePageOf(const std::string& name) {
  if (name == "LATIN1" || name == "LATIN-1") return 28591;
  const char* prefixes[] = {"ISO-8859-", "ISO8859-", "WINDOWS-", "CP", "IBM", ""};
  for (const char* prefix : prefixes) {
    size_t n = std::strlen(prefix);
    // At most five digits may follow the prefix, so strtoul cannot overflow. "CP1252" passes at
    // "CP" with four left.
    if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 5) continue;
    std::string digits = name.substr(n);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long number = std::strtoul(digits.c_str(), nullptr, 10);
    // Only the ISO prefixes match here, "IBM" having a B second: ISO-8859-15 gives 28590 + 15 =
    // 28605.
    if (prefix[0] == 'I' && prefix[1] == 'S')
      return number >= 1 && number <= 16 ? 28590 + number : 0;
    return static_cast<UINT>(number);
  }
  return 0;
}

}  // namespace

extern "C" iconv_t iconv_open(const char* to, const char* from) {
  if (to == nullptr || from == nullptr) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  std::string target = Upper(to);
  UINT codePage = CodePageOf(Upper(from));
  CPINFO info{};
  // Zero must be refused by itself, since Windows reads it as the system's default ANSI code page.
  if ((target != "UTF-8" && target != "UTF8") || codePage == 0 || !IsValidCodePage(codePage) ||
      !GetCPInfo(codePage, &info) || info.MaxCharSize != 1) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  auto* converter = new (std::nothrow) CConverter{codePage};
  if (converter == nullptr) {
    errno = ENOMEM;
    return reinterpret_cast<iconv_t>(-1);
  }
  return converter;
}

extern "C" size_t iconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft) {
  if (cd == nullptr || cd == reinterpret_cast<iconv_t>(-1)) {
    errno = EBADF;
    return static_cast<size_t>(-1);
  }
  if (in == nullptr || *in == nullptr) return 0;
  UINT codePage = static_cast<CConverter*>(cd)->codePage;
  while (*inLeft > 0) {
    wchar_t wide = 0;
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, *in, 1, &wide, 1) != 1) {
      errno = EILSEQ;
      return static_cast<size_t>(-1);
    }
    // One UTF-16 unit needs at most three bytes: 0x80 in 1252 is U+20AC, E2 82 AC.
    char utf8[4];
    int n = WideCharToMultiByte(CP_UTF8, 0, &wide, 1, utf8, sizeof utf8, nullptr, nullptr);
    if (n <= 0) {
      errno = EILSEQ;
      return static_cast<size_t>(-1);
    }
    // Checked before anything is copied or advanced, so after E2BIG the caller can go on from the
    // same byte with more room.
    if (static_cast<size_t>(n) > *outLeft) {
      errno = E2BIG;
      return static_cast<size_t>(-1);
    }
    std::memcpy(*out, utf8, static_cast<size_t>(n));
    *out += n;
    *outLeft -= static_cast<size_t>(n);
    ++*in;
    --*inLeft;
  }
  return 0;
}

extern "C" int iconv_close(iconv_t cd) {
  if (cd == nullptr || cd == reinterpret_cast<iconv_t>(-1)) {
    errno = EBADF;
    return -1;
  }
  delete static_cast<CConverter*>(cd);
  return 0;
}
