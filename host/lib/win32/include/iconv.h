// SPDX-License-Identifier: Apache-2.0
// iconv on Win32 for the host: from a single-byte Windows code page (850,
// 1252, ISO-8859-1 as 28591, ...) to UTF-8, with the system's tables. What
// the host converts is 8-bit panel text, so multi-byte sources are refused.
// The same calls as the C library's iconv, so that the host's code is one.
#pragma once

#include <cstddef>

#include "frame/host/host_api.h"

typedef void* iconv_t;

extern "C" {
// `to` must be UTF-8; `from` a code page name ("CP850", "850", "IBM850",
// "WINDOWS-1252", "ISO-8859-1", "LATIN1", any case). (iconv_t)-1 with errno
// EINVAL for any other pair.
ZODIVEV_API iconv_t iconv_open(const char* to, const char* from);
// Converts byte by byte. (size_t)-1 with errno EILSEQ (at the byte the code
// page has no character for) or E2BIG (no room for the next character).
// Keeps no shift state: the reset and flush calls (null input) do nothing.
ZODIVEV_API size_t iconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft);
ZODIVEV_API int iconv_close(iconv_t cd);
}
