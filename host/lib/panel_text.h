// SPDX-License-Identifier: Apache-2.0
// Panel text as the host shows it: the panel's character set to UTF-8, and
// the escapes that keep a status line one safe line on a terminal or in JSON.
#pragma once

#include <string>

#include "frame/host/host_api.h"

namespace zodivev {

// `text` with control bytes (and DEL) written as \xNN, and a backslash that
// an x follows as \x5C, so that every \x in the result is an escape.
ZODIVEV_API std::string EscapeControlBytes(const char* text);

// The character set of the modules' status texts (panel text), e.g. "CP850"
// or "ISO-8859-1": PrintStatus converts a module's lines from it to UTF-8
// and shows a byte that does not convert as \xNN. The host's own lines
// (source "zodivev") are left as they are. nullptr or "" restores the
// default: the bytes as they come. false, leaving the setting unchanged,
// when iconv knows no such charset or it is not ASCII-compatible (the texts
// are 8-bit and NUL-terminated). Call before any thread prints.
ZODIVEV_API bool SetPanelCharset(const char* name);

// A panel text as the host shows it: converted with the panel charset when
// one is set, control bytes (and bytes that did not convert) as \xNN.
ZODIVEV_API std::string PanelTextShown(const char* text);
// The same as a JSON string, quotes included, appended to `out`: controls as
// \u00NN; without a charset bytes from 0x7F on as \u00NN too.
ZODIVEV_API void AppendPanelTextJson(std::string* out, const char* text);

}  // namespace zodivev
