// SPDX-License-Identifier: Apache-2.0
#include "statusdoc/status_document.h"

#include <limits>
#include <set>
#include <vector>

namespace statusdoc {
namespace {

using Json = nlohmann::json;

// A rule the document broke, thrown from the parser's callback.
struct CRefusal {
  std::string why;
};

// The rules beyond JSON's own, kept as the parser goes: the names seen in
// each open object, and the last name (for a number's message).
class CRules {
 public:
  void Event(int depth, Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        Deeper(depth);
        names_.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        Deeper(depth);
        break;
      case Json::parse_event_t::object_end:
        names_.pop_back();
        break;
      case Json::parse_event_t::key:
        key_ = parsed.get<std::string>();
        if (!names_.back().insert(key_).second)
          throw CRefusal{"the member \"" + key_ + "\" is there twice in one object"};
        break;
      case Json::parse_event_t::value:
        Integer(parsed);
        break;
      default:
        break;
    }
  }

 private:
  static void Deeper(int depth) {
    if (depth >= kMaxDepth)
      throw CRefusal{"nested deeper than " + std::to_string(kMaxDepth) + " levels"};
  }
  void Integer(const Json& v) const {
    const bool tooLarge =
        v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max());
    if (!v.is_number_float() && !tooLarge) return;
    const std::string where = key_.empty() ? "a number" : "the member \"" + key_ + "\"";
    throw CRefusal{where + " is " + v.dump() + ": the document's numbers are integers of 64 bits"};
  }

  std::vector<std::set<std::string>> names_;
  std::string key_;
};

// The library's message without its own prefix ("[json.exception...] ").
std::string Message(const Json::exception& e) {
  std::string what = e.what();
  const size_t end = what.find("] ");
  return end == std::string::npos ? what : what.substr(end + 2);
}

}  // namespace

bool Read(const std::string& text, Json* out, std::string* error) {
  CRules rules;
  try {
    *out = Json::parse(text, [&rules](int depth, Json::parse_event_t event, Json& parsed) {
      rules.Event(depth, event, parsed);
      return true;
    });
  } catch (const CRefusal& r) {
    *error = r.why;
    return false;
  } catch (const Json::exception& e) {
    *error = Message(e);
    return false;
  }
  const Json& schema = Member(*out, "schema");
  if (!out->is_object()) {
    *error = "the document is no object";
  } else if (schema.is_null()) {
    *error = "the document has no schema";
  } else if (schema != 1) {
    *error = "schema " + schema.dump() + " is not the one known (1)";
  } else {
    return true;
  }
  return false;
}

const Json& Member(const Json& object, const char* name) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(name);
  return it == object.end() ? none : *it;
}

std::string Text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool Flag(const Json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace statusdoc
