// SPDX-License-Identifier: Apache-2.0
// JSON as the relay writes it (objects built key by key, text escaped, never
// pasted) and reads it (the host's status document), through nlohmann/json.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace relay {

// Text as a JSON string, quotes included; `text` is UTF-8 (bytes that are
// not stand as U+FFFD, so that what is published is always JSON).
std::string JsonString(const std::string& text);

// An object written in order: JsonObject().Add("a", 1).Text() is {"a":1}.
class JsonObject {
 public:
  JsonObject& Raw(const std::string& key, const std::string& json);
  JsonObject& Add(const std::string& key, const std::string& text);
  JsonObject& Add(const std::string& key, const char* text);
  JsonObject& Add(const std::string& key, int64_t number);
  JsonObject& Add(const std::string& key, bool value);
  JsonObject& Null(const std::string& key);
  std::string Text() const;

 private:
  nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
};

std::string JsonArray(const std::vector<std::string>& texts);

// The links of the host's status document, module by module: ON while the
// port is open and the panel polls. False, with why, when `document` is no
// status document by statusdoc::Read's rules (zodivev status keeps the same).
bool ReadStatusLinks(const std::string& document, std::map<std::string, bool>* links,
                     std::string* error);

}  // namespace relay
