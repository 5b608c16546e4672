// SPDX-License-Identifier: Apache-2.0
// Inside the host library: the journal's native protocol, for status lines
// with fields of their own (MODULE=, MESSAGE_ID=, ...) that a stream of text
// cannot carry. Each system says whether it has one
// (posix/journal_posix.cpp: systemd's; win32/journal_win32.cpp: none).
#pragma once

#include <string>
#include <vector>

namespace zodivev {
namespace journal {

// Whether the journal's socket is there to take entries. Looked at once.
bool TakesEntries();
// Sends one entry of "NAME=value" fields; false when the journal did not
// take it.
bool Send(const std::vector<std::string>& fields);

}  // namespace journal
}  // namespace zodivev
