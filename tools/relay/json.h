// SPDX-License-Identifier: Apache-2.0
// JSON as the relay writes it (objects built key by key, text escaped, never
// pasted) and reads it (the host's status document).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace relay {

// Text as a JSON string, quotes included; `text` is UTF-8.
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
  std::string Text() const { return body_ + "}"; }

 private:
  std::string body_ = "{";
};

std::string JsonArray(const std::vector<std::string>& texts);

// A parsed value. Numbers keep their integer value when they have one.
struct CJson {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;
  std::vector<CJson> items;
  std::map<std::string, CJson> members;

  const CJson& operator[](const std::string& key) const;  // null when absent
  bool IsString() const { return kind == kString; }
};

// Parses one document; false with `error` set when it is not JSON.
bool ParseJson(const std::string& text, CJson* out, std::string* error);

}  // namespace relay
