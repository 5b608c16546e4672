// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/json.h"

#include <cstdio>
#include <cstdlib>

namespace relay {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
  if (body_.size() > 1) body_ += ",";
  body_ += JsonString(key) + ":" + json;
  return *this;
}
JsonObject& JsonObject::Add(const std::string& key, const std::string& text) {
  return Raw(key, JsonString(text));
}
JsonObject& JsonObject::Add(const std::string& key, const char* text) {
  return Raw(key, JsonString(text));
}
JsonObject& JsonObject::Add(const std::string& key, int64_t number) {
  return Raw(key, std::to_string(number));
}
JsonObject& JsonObject::Add(const std::string& key, bool value) {
  return Raw(key, value ? "true" : "false");
}
JsonObject& JsonObject::Null(const std::string& key) { return Raw(key, "null"); }

std::string JsonArray(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + JsonString(texts[i]);
  return out + "]";
}

const CJson& CJson::operator[](const std::string& key) const {
  static const CJson none;
  auto it = members.find(key);
  return it == members.end() ? none : it->second;
}

namespace {

class CParser {
 public:
  explicit CParser(const std::string& t) : t_(t) {}
  bool Document(CJson* out, std::string* error) {
    if (!Value(out, 0)) {
      *error = "not JSON at byte " + std::to_string(i_);
      return false;
    }
    Blank();
    if (i_ != t_.size()) {
      *error = "text after the JSON document at byte " + std::to_string(i_);
      return false;
    }
    return true;
  }

 private:
  void Blank() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
      ++i_;
  }
  bool Lit(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (t_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }
  static void Utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += char(cp);
    } else if (cp < 0x800) {
      *out += char(0xc0 | (cp >> 6));
      *out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *out += char(0xe0 | (cp >> 12));
      *out += char(0x80 | ((cp >> 6) & 0x3f));
      *out += char(0x80 | (cp & 0x3f));
    } else {
      *out += char(0xf0 | (cp >> 18));
      *out += char(0x80 | ((cp >> 12) & 0x3f));
      *out += char(0x80 | ((cp >> 6) & 0x3f));
      *out += char(0x80 | (cp & 0x3f));
    }
  }
  bool Hex4(uint32_t* cp) {
    if (i_ + 4 > t_.size()) return false;
    *cp = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      *cp <<= 4;
      if (c >= '0' && c <= '9')
        *cp |= c - '0';
      else if (c >= 'a' && c <= 'f')
        *cp |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        *cp |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }
  bool String(std::string* out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    ++i_;
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= t_.size()) return false;
      char e = t_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00 && t_.compare(i_, 2, "\\u") == 0) {
            i_ += 2;
            uint32_t lo;
            if (!Hex4(&lo) || lo < 0xdc00 || lo > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          Utf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // Steps past `c` when it comes next.
  bool Take(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Value(CJson* v, int depth) {
    if (depth > 64) return false;
    Blank();
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == 'n') return Lit("null");
    if (c == 't') {
      v->kind = CJson::kBool;
      v->boolean = true;
      return Lit("true");
    }
    if (c == 'f') {
      v->kind = CJson::kBool;
      return Lit("false");
    }
    if (c == '"') {
      v->kind = CJson::kString;
      return String(&v->text);
    }
    if (c == '[') return Array(v, depth);
    if (c == '{') return Object(v, depth);
    return Number(v);
  }
  // Steps past an opening bracket; true when its closing one follows.
  bool Empty(char close) {
    ++i_;
    Blank();
    return Take(close);
  }
  bool Array(CJson* v, int depth) {
    v->kind = CJson::kArray;
    if (Empty(']')) return true;
    for (;;) {
      v->items.emplace_back();
      if (!Value(&v->items.back(), depth + 1)) return false;
      Blank();
      if (Take(',')) continue;
      return Take(']');
    }
  }
  bool Object(CJson* v, int depth) {
    v->kind = CJson::kObject;
    if (Empty('}')) return true;
    for (;;) {
      Blank();
      std::string key;
      if (!String(&key)) return false;
      Blank();
      if (!Take(':')) return false;
      CJson member;
      if (!Value(&member, depth + 1)) return false;
      v->members[key] = std::move(member);
      Blank();
      if (Take(',')) continue;
      return Take('}');
    }
  }
  bool Number(CJson* v) {
    size_t start = i_;
    if (t_[i_] == '-') ++i_;
    while (i_ < t_.size() && std::string("0123456789.eE+-").find(t_[i_]) != std::string::npos) ++i_;
    if (i_ == start) return false;
    std::string num = t_.substr(start, i_ - start);
    char* end = nullptr;
    v->kind = CJson::kNumber;
    v->number = std::strtod(num.c_str(), &end);
    if (end != num.c_str() + num.size()) return false;
    v->integer = static_cast<int64_t>(std::strtoll(num.c_str(), nullptr, 10));
    return true;
  }

  const std::string& t_;
  size_t i_ = 0;
};

}  // namespace

bool ParseJson(const std::string& text, CJson* out, std::string* error) {
  *out = CJson();
  return CParser(text).Document(out, error);
}

}  // namespace relay
