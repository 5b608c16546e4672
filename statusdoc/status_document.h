// SPDX-License-Identifier: Apache-2.0
// The host's status document (the answer on its status socket) read by the
// rules that every reader of it keeps, so that zodivev status and the relay
// never take one document two ways.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace statusdoc {

// Nesting deeper than this is refused, whatever the input: the document's
// own goes five levels deep.
constexpr int kMaxDepth = 16;

// Reads a document of schema 1. False, with what is wrong (and where, when
// the JSON itself is), for anything else:
// - JSON as RFC 8259 has it: a control byte inside a string (a raw tab),
//   bytes that are not UTF-8, a lone surrogate escape, a document cut off or
//   with text after it are refused; a surrogate pair is its one character;
// - a member named twice in one object is refused: which of the two counts
//   would be each reader's guess;
// - containers nested deeper than kMaxDepth are refused;
// - every number is an integer from -2^63 to 2^63-1, as the schema's are:
//   1.5, 1e3, 1.0 or 2^63 are refused, never cut to an integer;
// - the top is an object whose "schema" is 1.
bool Read(const std::string& text, nlohmann::json* out, std::string* error);

// The member `name` of an object; null when there is none or `object` is no
// object. Never throws.
const nlohmann::json& Member(const nlohmann::json& object, const char* name);
// A string value, or "" for any other.
std::string Text(const nlohmann::json& value);
// true only for true.
bool Flag(const nlohmann::json& value);

}  // namespace statusdoc
