// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/json.h"

#include "statusdoc/status_document.h"

namespace relay {
namespace {

using Json = nlohmann::ordered_json;

// Compact, UTF-8 as it is (no \u escapes for letters), and never a throw
// for text that is not UTF-8.
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string JsonString(const std::string& text) { return Dump(Json(text)); }

JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
  // Parsing lets the value nest: Raw("a", "[1]") gives {"a":[1]}, where Add would give
  // {"a":"[1]"}. The false turns a parse error into a discarded value instead of an exception.
  Json value = Json::parse(json, nullptr, false);
  // The callers' own JSON; text that is none is kept as text, never lost.
  object_[key] = value.is_discarded() ? Json(json) : std::move(value);
  return *this;
}
JsonObject& JsonObject::Add(const std::string& key, const std::string& text) {
  // A key set twice keeps its first place and takes the last value.
  object_[key] = text;
  return *this;
}
// Without this overload a string literal would go to the bool one, since pointer to bool is a
// built-in conversion and ranks above building a std::string; "online" would be written as true.
JsonObject& JsonObject::Add(const std::string& key, const char* text) {
  object_[key] = text;
  return *this;
}
JsonObject& JsonObject::Add(const std::string& key, int64_t number) {
  object_[key] = number;
  return *this;
}
JsonObject& JsonObject::Add(const std::string& key, bool value) {
  object_[key] = value;
  return *this;
}
JsonObject& JsonObject::Null(const std::string& key) {
  object_[key] = nullptr;
  return *this;
}
std::string JsonObject::Text() const { return Dump(object_); }

std::string JsonArray(const std::vector<std::string>& texts) { return Dump(Json(texts)); }

bool ReadStatusLinks(const std::string& document, std::map<std::string, bool>* links,
                     std::string* error) {
  nlohmann::json j;
  // A refused document leaves `links` as it was; the map is cleared only after the read succeeds.
  if (!statusdoc::Read(document, &j, error)) return false;
  links->clear();
  const nlohmann::json& modules = statusdoc::Member(j, "modules");
  // A document without a module list still counts as an answer, with no links in it; RunLinkHealth
  // then turns every module it knows OFF.
  if (!modules.is_array()) return true;
  for (const nlohmann::json& m : modules) {
    const std::string name = statusdoc::Text(statusdoc::Member(m, "module"));
    if (name.empty()) continue;
    const nlohmann::json& port = statusdoc::Member(m, "port");
    (*links)[name] = statusdoc::Text(statusdoc::Member(port, "state")) == "open" &&
                     statusdoc::Flag(statusdoc::Member(m, "polling"));
  }
  return true;
}

}  // namespace relay
