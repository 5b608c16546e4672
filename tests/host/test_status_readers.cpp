// SPDX-License-Identifier: Apache-2.0
// The host's status document through both of its readers, zodivev status's
// (statusview::ParseJson) and the relay's link health
// (relay::ReadStatusLinks): every edge input is taken or refused by both,
// and by the rule that the document's schema gives.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host/zodivev/status_view.h"
#include "tools/relay/json.h"

namespace {

// A document of one module named `name` whose frames_acked is `acked`,
// with `extra` members at its top.
std::string Document(const std::string& name, const std::string& acked,
                     const std::string& extra = "") {
  // The arguments go in as they stand, with nothing escaped, so a case can plant raw bytes, JSON
  // escapes or a malformed number. `extra` follows the schema value directly and must bring its
  // own leading comma, as ",\"schema\":1" does.
  return "{\"schema\":1" + extra + ",\"modules\":[{\"module\":\"" + name +
         "\",\"port\":{\"state\":\"open\"},\"polling\":true,\"frames_acked\":" + acked + "}]}";
}

TEST(StatusReaders, BothTakeOrRefuseEachEdgeInputAlike) {
  // The document's own object is the first level, so 15 arrays one inside another reach level 16,
  // the deepest taken, and 20 of them reach 21 and are refused.
  const std::string deep15 = ",\"x\":" + std::string(15, '[') + std::string(15, ']');
  const std::string deep20 = ",\"x\":" + std::string(20, '[') + std::string(20, ']');
  const std::string whole = Document("ALARMS", "3");
  // `text` is what both readers get; `name` is the name after decoding. The escaped tab goes in as
  // a backslash and a t and has to come out as one byte, 0x09.
  struct {
    const char* legend;
    std::string text;
    bool taken;
    std::string name;  // the module's name as read, when taken
  } cases[] = {
      {"an integer where one is expected", whole, true, "ALARMS"},
      {"1.5 where an integer is expected: refused, not cut to 1", Document("A", "1.5"), false, ""},
      {"1.0 is no integer either", Document("A", "1.0"), false, ""},
      {"an exponent", Document("A", "1e3"), false, ""},
      {"the largest integer of 64 bits", Document("A", "9223372036854775807"), true, "A"},
      {"one past it: out of range", Document("A", "9223372036854775808"), false, ""},
      {"below the smallest", Document("A", "-9223372036854775809"), false, ""},
      {"past any double", Document("A", "1e400"), false, ""},
      {"a raw tab in a string", Document("A\tB", "3"), false, ""},
      {"an escaped tab", Document("A\\tB", "3"), true, "A\tB"},
      {"a member named twice", Document("A", "3", ",\"schema\":1"), false, ""},
      {"15 more levels of nesting", Document("A", "3", deep15), true, "A"},
      {"20 more levels of nesting", Document("A", "3", deep20), false, ""},
      {"a surrogate pair is its one character", Document("\\ud83d\\ude00", "3"), true,
       "\xF0\x9F\x98\x80"},
      {"a lone surrogate", Document("\\ud83d", "3"), false, ""},
      {"a Latin-1 byte, no UTF-8",
       Document("K\xFC"
                "che",
                "3"),
       false, ""},
      {"an overlong UTF-8 form", Document("\xC0\xAF", "3"), false, ""},
      {"cut off", whole.substr(0, whole.size() / 2), false, ""},
      {"text after the document", whole + "{}", false, ""},
      {"another schema", "{\"schema\":2,\"modules\":[]}", false, ""},
      {"the schema as text", "{\"schema\":\"1\",\"modules\":[]}", false, ""},
      {"no object", "[1]", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    std::map<std::string, bool> links;
    std::string relayError;
    const bool relayTook = relay::ReadStatusLinks(c.text, &links, &relayError);
    zodivev::statusview::CJson doc;
    std::string viewError;
    const bool viewTook = zodivev::statusview::ParseJson(c.text, &doc, &viewError);
    EXPECT_EQ(relayTook, c.taken) << relayError;
    EXPECT_EQ(viewTook, c.taken) << viewError;
    // The two messages have to be equal word for word, not merely both present. For a document
    // that is taken this also means that neither reader leaves an error text that the other does
    // not.
    EXPECT_EQ(relayError, viewError);
    if (!c.taken) {
      // A refusal without a reason would pass the comparison above, since two empty texts are
      // equal. The loop goes on here because a refused document has no contents to compare.
      EXPECT_FALSE(relayError.empty());
      continue;
    }
    // Document writes an open port and polling true, so the one module's link is expected to be
    // true. Comparing the whole map also catches an extra entry or a name that was decoded
    // differently.
    EXPECT_EQ(links, (std::map<std::string, bool>{{c.name, true}}));
    // This one stops the test on failure, because the next line reads the first item and must not
    // do so on an empty list.
    ASSERT_EQ(doc["modules"].items.size(), 1u);
    EXPECT_EQ(doc["modules"].items[0]["module"].text, c.name);
  }
}

// Each text is searched for a part of the message, so the words around it may change freely, but
// the member's name, the offending value and the limit have to stay in it.
TEST(StatusReaders, RefusalsSayWhatIsWrong) {
  struct {
    const char* legend;
    std::string text;
    const char* says;
  } cases[] = {
      {"a fraction names its member", Document("A", "1.5"), "\"frames_acked\" is 1.5"},
      {"a name twice names it", Document("A", "3", ",\"schema\":1"), "\"schema\" is there twice"},
      {"too deep", Document("A", "3", ",\"x\":" + std::string(20, '[') + std::string(20, ']')),
       "nested deeper than 16"},
      {"another schema", "{\"schema\":2}", "schema 2 is not the one known (1)"},
  };
  // One reader is enough here: the test above holds the messages of both readers equal, with the
  // same fraction, doubled name and nesting among its inputs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    std::map<std::string, bool> links;
    std::string error;
    EXPECT_FALSE(relay::ReadStatusLinks(c.text, &links, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// What the relay publishes is JSON whatever the text: the library's escapes,
// UTF-8 as it is, and a byte that is no UTF-8 as U+FFFD.
TEST(RelayJson, StringsAndObjectsAreAlwaysJson) {
  struct {
    const char* legend;
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "Melder 12", "\"Melder 12\""},
      {"quote, backslash and slash", "a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"line breaks and tabs", "a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {"another control byte",
       std::string("a\x01"
                   "b"),
       "\"a\\u0001b\""},
      {"UTF-8 as it is",
       "K\xC3\xBC"
       "che",
       "\"K\xC3\xBC"
       "che\""},
      {"a byte that is no UTF-8",
       "K\xFC"
       "che",
       "\"K\xEF\xBF\xBD"
       "che\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(relay::JsonString(c.text), c.json);
  }
  // Members come out in the order they were added, "b" before "a", not sorted. Raw puts its text
  // in unquoted, so it has to be JSON already, as the array's text is; false and null likewise go
  // in as bare words and not as strings.
  EXPECT_EQ(relay::JsonObject()
                .Add("b", "x")
                .Add("a", int64_t{-7})
                .Add("late", false)
                .Null("none")
                .Raw("list", relay::JsonArray({"p", "q"}))
                .Text(),
            "{\"b\":\"x\",\"a\":-7,\"late\":false,\"none\":null,\"list\":[\"p\",\"q\"]}");
}

}  // namespace
