// SPDX-License-Identifier: Apache-2.0
// The host's own JSON strings (its status document, its JSON status lines):
// what no JSON library writes, text whose bytes need not be UTF-8 (panel
// text in CP850 or CP1252 bytes, a path as the system gave it).
#pragma once

#include <string>

namespace zodivev {

// Whether `text` is UTF-8 as RFC 3629 has it: no overlong form, no
// surrogate, nothing past U+10FFFF (what every JSON reader takes).
bool IsUtf8(const std::string& text);

// `text` escaped for between a JSON string's quotes: " and \ with a
// backslash; control bytes, DEL and the C1 controls (U+0080 to U+009F, which
// a terminal may act on as on ESC) as \u00NN; the rest as it is when the
// whole text is UTF-8, and each byte from 0x80 on as \u00NN (the character
// of its value) when it is not, so that the JSON is always valid.
std::string JsonTextBody(const std::string& text);

// The same with its quotes, appended to `out`.
void AppendJsonText(std::string* out, const std::string& text);

}  // namespace zodivev
