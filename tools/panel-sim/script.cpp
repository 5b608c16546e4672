// SPDX-License-Identifier: Apache-2.0
// panel-sim's script grammar, telegram builders and log replay.
#include "tools/panel-sim/script.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace panelsim {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can have.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Returns -1 for anything that is no hexadecimal digit; callers test for it before they combine
// two digits into a byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text is refused, and so are signs, so "-1" or "+5" never gets as far as strtol or atoi.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A byte as "0x1F" (hexadecimal) or "31" (decimal).
bool ParseByte(const std::string& text, int* value) {
  long v = -1;
  // The prefix needs at least one digit after it: "0x" alone falls through to the decimal test and
  // fails there. "0x1F" gives 1 * 16 + 15 = 31, and more than two digits are refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text.size() > 4) return false;
    v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      int d = HexDigit(text[i]);
      if (d < 0) return false;
      v = v * 16 + d;
    }
  } else if (AllDigits(text) && text.size() <= 3) {
    v = std::strtol(text.c_str(), nullptr, 10);
  }
  // Catches both the -1 of a text in neither form and decimals such as 256. `value` is left
  // untouched on failure, which lets ParseType try names next.
  if (v < 0 || v > 255) return false;
  *value = static_cast<int>(v);
  return true;
}

// Splits off the next blank-separated word of `rest`.
std::string NextWord(std::string* rest) {
  // The remainder keeps its leading blanks, which the next call skips. At the end of the text each
  // further call returns an empty word, so a caller can test just its last required word.
  size_t b = rest->find_first_not_of(" \t");
  if (b == std::string::npos) {
    rest->clear();
    return "";
  }
  size_t e = rest->find_first_of(" \t", b);
  std::string word = rest->substr(b, e == std::string::npos ? std::string::npos : e - b);
  *rest = e == std::string::npos ? "" : rest->substr(e);
  return word;
}

// Drops leading blanks only. Texts are taken through this and not through NextWord, because blanks
// inside them, as in "Halle 3", belong to the text.
std::string SkipBlanks(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  return b == std::string::npos ? "" : text.substr(b);
}

struct CTypeName {
  const char* name;
  int value;
};
// Apart from ruhe, which is 0, each name has a bit of its own, so ParseType can join names with
// OR, and a name given twice changes nothing.
constexpr CTypeName kTypeNames[] = {
    {"ruhe", 0x00},       {"alarm", 0x01},    {"meldung", 0x02},
    {"voralarm", 0x04},   {"stoerung", 0x08}, {"organisation", 0x10},
    {"inspektion", 0x20}, {"wartung", 0x40},  {"revision", 0x80},
};

// TYPE: a byte, or names joined by '+'; a trailing '!' sets the byte after it.
bool ParseType(std::string text, int* type, int* noSuppress, std::string* error) {
  *noSuppress = 0;
  // The mark comes off before the type is read, so it works after a byte as well as after names:
  // "33!" gives type 33 with noSuppress 1.
  if (!text.empty() && text.back() == '!') {
    *noSuppress = 1;
    text.pop_back();
  }
  if (ParseByte(text, type)) return true;
  int value = 0;
  size_t begin = 0;
  for (;;) {
    // Walks from one '+' to the next: "alarm+inspektion" gives 0x01 | 0x20 = 0x21. A doubled or
    // trailing '+' leaves an empty name, which is in no table entry and so is an error.
    size_t plus = text.find('+', begin);
    std::string name =
        Lower(text.substr(begin, plus == std::string::npos ? std::string::npos : plus - begin));
    bool found = false;
    for (const CTypeName& t : kTypeNames) {
      if (name == t.name) {
        value |= t.value;
        found = true;
      }
    }
    if (!found) {
      *error = "event type '" + text +
               "' is neither a byte (0x21, 33) nor names joined by '+' (ruhe, alarm, meldung, "
               "voralarm, stoerung, organisation, inspektion, wartung, revision)";
      return false;
    }
    if (plus == std::string::npos) break;
    begin = plus + 1;
  }
  *type = value;
  return true;
}

// Two decimal digits as one packed byte ("12" = 0x12), or a byte as 0xNN.
bool ParsePacked(const std::string& text, int* value) {
  // A value with the 0x prefix is taken as it stands, without packing, so a byte that is no pair
  // of decimal digits can be sent too: 0x1F stays 0x1F.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return ParseByte(text, value);
  if (!AllDigits(text) || text.size() > 2) return false;
  int n = std::atoi(text.c_str());
  *value = (n / 10) * 16 + n % 10;
  return true;
}

// TEXT1|TEXT2|...: at most `parts` texts with the escapes \| \\ \xNN.
bool ParseTexts(const std::string& text, size_t parts, std::vector<std::string>* out,
                std::string* error) {
  // Starts with one empty text, and each bar opens another, so out->back() always exists and is
  // the text being filled.
  out->assign(1, "");
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '|') {
      // Tested before a text is added: with `parts` 3, two bars are fine and the third is the
      // error.
      if (out->size() == parts) {
        *error =
            "more than " + std::to_string(parts) + " texts separated by '|' (write \\| for a bar)";
        return false;
      }
      out->emplace_back();
    } else if (c == '\\') {
      // A backslash at the very end has nothing after it; the zero that stands in for the next
      // character matches no escape, so the line is refused.
      char n = i + 1 < text.size() ? text[i + 1] : '\0';
      if (n == '|' || n == '\\') {
        out->back().push_back(n);
        ++i;
      } else if (n == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 &&
                 HexDigit(text[i + 3]) >= 0) {
        out->back().push_back(
            static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3])));
        // Skips the x and the first digit up to the second one; the loop's own step then moves
        // past it. "\x41" thus adds the single byte 4 * 16 + 1 = 65.
        i += 3;
      } else {
        *error = "unknown escape in '" + text + "' (use \\| \\\\ or \\xNN)";
        return false;
      }
    } else {
      out->back().push_back(c);
    }
  }
  // Texts left out become empty ones, so callers can index all `parts` entries: "a|b" with 3 parts
  // gives "a", "b" and "".
  out->resize(parts);
  return true;
}

// STX, DATL, the panel's inner length, the fixed check bytes, the type; the
// caller fills the rest up to `etx`, then Seal adds ETX and the block check.
std::vector<uint8_t> EventFrame(size_t etx, int type, int noSuppress) {
  // `etx` is the offset of ETX, and two bytes are added for ETX and the block check. Layout 1 ends
  // its last text at 76 + 9 = 85, so the frame has 87 bytes, DATL is 85 and the inner length 83.
  // All bytes start as zero, and Layout2Frame relies on that for the parts it skips.
  std::vector<uint8_t> f(etx + 2, 0);
  f[0] = kStx;
  f[1] = static_cast<uint8_t>(f.size() - 2);  // DATL: the bytes that follow it
  f[2] = static_cast<uint8_t>(etx - 2);       // as in the panel's telegrams: up to ETX
  f[kCheckByte1] = 0x03;
  f[kCheckByte2] = 0x11;
  f[kTypeByte] = static_cast<uint8_t>(type);
  f[kNoSuppressByte] = static_cast<uint8_t>(noSuppress);
  return f;
}

// Has to come last: the block check covers the bytes from DATL to ETX, so a byte changed
// afterwards would make it wrong.
void Seal(std::vector<uint8_t>* f) {
  size_t etx = f->size() - 2;
  (*f)[etx] = kEtx;
  (*f)[etx + 1] = BlockCheck(*f);
}

// Writes exactly `size` bytes and cuts longer text without a word, so callers check lengths first,
// and `at + size` has to lie within the frame.
void Put(std::vector<uint8_t>* f, size_t at, const std::string& text, size_t size, uint8_t pad) {
  for (size_t i = 0; i < size; ++i)
    (*f)[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : pad;
}

bool Layout1(std::string rest, CStep* step, std::string* error) {
  // The declarators are evaluated from left to right, so the type is taken off `rest` before the
  // group. An empty group also covers a missing type.
  std::string typeText = NextWord(&rest), groupText = NextWord(&rest);
  if (groupText.empty()) {
    *error = "layout 1 takes: 1 TYPE GROUP TEXT1|TEXT2|TEXT3";
    return false;
  }
  int type = 0, noSuppress = 0, group = 0;
  if (!ParseType(typeText, &type, &noSuppress, error)) return false;
  if (!ParsePacked(groupText, &group)) {
    *error = "group '" + groupText + "' is not 0 to 99 (sent packed: 12 as 0x12) or a byte 0xNN";
    return false;
  }
  std::vector<std::string> texts;
  if (!ParseTexts(SkipBlanks(rest), 3, &texts, error)) return false;
  for (const std::string& t : texts) {
    // Lengths are compared after the escapes are resolved, so "\x41" counts as one byte and not
    // four. Text beyond the field is refused here because Put would cut it.
    if (t.size() > kFieldSize) {
      *error =
          "text '" + t + "' is longer than the field's " + std::to_string(kFieldSize) + " bytes";
      return false;
    }
  }
  std::vector<uint8_t> f = EventFrame(kField3 + kFieldSize, type, noSuppress);
  f[kGroupByte] = static_cast<uint8_t>(group);
  // Fixed-width fields, filled with blanks as a panel sends them.
  Put(&f, kField1, texts[0], kFieldSize, ' ');
  Put(&f, kField2, texts[1], kFieldSize, ' ');
  Put(&f, kField3, texts[2], kFieldSize, ' ');
  Seal(&f);
  // The step is filled in only after all checks have passed, so a refused line leaves no
  // half-built frame in it.
  step->kind = CStep::Kind::kFrame;
  step->bytes = f;
  return true;
}

// "DIGITS/SUB" (the sub-number 0 when left out) into the detector's digits
// and its packed sub-number.
bool ParseDetector(const std::string& numberText, std::string* detector, int* sub,
                   std::string* error) {
  // "123/7" gives the digits "123" and the sub-number 0x07; "123" alone gives sub-number 0. "123/"
  // is an error, because an empty sub-number is not taken for a missing one.
  size_t slash = numberText.find('/');
  *detector = numberText.substr(0, slash);
  std::string subText = slash == std::string::npos ? "0" : numberText.substr(slash + 1);
  // Two digits go into a byte, so the limit of 2 * kNumberSize is what lets Layout2Frame pack the
  // number without losing digits.
  if (!AllDigits(*detector) || detector->size() > 2 * kNumberSize || !ParsePacked(subText, sub)) {
    *error =
        "detector '" + numberText + "' is not DIGITS/SUB: 1 to 10 digits, a sub-number 0 to 99";
    return false;
  }
  return true;
}

// The block mask, given or worked out from what the texts need ("auto"),
// and that the texts fit the blocks it announces.
bool ParseMask(const std::string& maskText, const std::vector<std::string>& texts, int* mask,
               std::string* error) {
  const std::string& text = texts[2];
  *mask = 0;
  // Picks the smallest set of blocks: two fields and a text of 20 bytes give 0x03, and a text of
  // 21 bytes gives 0x0B. The unused block 0x04 is never chosen, and with no texts at all the mask
  // is 0.
  if (Lower(maskText) == "auto") {
    if (!texts[0].empty() || !texts[1].empty()) *mask |= 0x02;
    if (!text.empty()) *mask |= 0x01;
    if (text.size() > kBlockText1) *mask |= 0x08;
  } else if (!ParseByte(maskText, mask)) {
    *error = "mask '" + maskText + "' is not a byte (0x0B, 11) or auto";
    return false;
  }
  // Can fail only for a mask given by hand, as auto sets 0x02 whenever a field has text. A mask
  // may announce blocks that no text fills; they go out as zero bytes.
  if ((*mask & 0x02) == 0 && (!texts[0].empty() || !texts[1].empty())) {
    *error = "fields given, but mask " + maskText + " has no field block (0x02)";
    return false;
  }
  // Only the two text blocks count as room: mask 0x09 has 20 + 38 = 58 bytes, 0x08 alone has 38
  // and 0x02 none. The check holds for auto too, so a text of 59 bytes is refused there.
  size_t room = ((*mask & 0x01) ? kBlockText1 : 0) + ((*mask & 0x08) ? kBlockText2 : 0);
  if (text.size() > room) {
    *error = "text of " + std::to_string(text.size()) +
             " bytes does not fit the text blocks of mask " + maskText + " (" +
             std::to_string(room) + " bytes: 0x01 holds 20, 0x08 holds 38)";
    return false;
  }
  return true;
}

// The telegram of layout 2 from its checked parts.
std::vector<uint8_t> Layout2Frame(int type, int noSuppress, const std::string& detector, int sub,
                                  int mask, const std::vector<std::string>& texts) {
  const std::string& text = texts[2];
  // Adds up the same blocks that are written further down. The two have to agree: a block written
  // but not counted here would run over ETX or past the end of the frame.
  size_t etx = kBlocksStart + ((mask & 0x01) ? kBlockText1 : 0) +
               ((mask & 0x02) ? kBlockFields : 0) + ((mask & 0x04) ? kBlockUnused : 0) +
               ((mask & 0x08) ? kBlockText2 : 0);
  std::vector<uint8_t> f = EventFrame(etx, type, noSuppress);

  // Packed digits, high nibble first, ended by the first nibble B.
  std::string nibbles = detector;
  // Filling up with 'B' both ends the number and pads it: "123" becomes 12 3B BB BB BB. A number
  // of ten digits leaves no room for a B and ends with the field.
  nibbles.resize(2 * kNumberSize, 'B');
  for (size_t i = 0; i < kNumberSize; ++i)
    f[kPosM + i] =
        static_cast<uint8_t>(HexDigit(nibbles[2 * i]) * 16 + HexDigit(nibbles[2 * i + 1]));
  f[kSubByte] = static_cast<uint8_t>(sub);
  f[kMaskByte] = static_cast<uint8_t>(mask);

  // The blocks the mask announces, one after another; texts end at a zero.
  size_t at = kBlocksStart;
  // How much of the text the first block took. It stays 0 when the mask lacks 0x01, so the 0x08
  // block then begins with the start of the text.
  size_t firstPart = 0;
  if (mask & 0x01) {
    firstPart = std::min(text.size(), kBlockText1);
    Put(&f, at, text.substr(0, firstPart), kBlockText1, 0);
    at += kBlockText1;
  }
  if (mask & 0x02) {
    Put(&f, at, texts[0], kFieldSize, 0);
    Put(&f, at + kFieldSize, texts[1], kFieldSize, 0);
    // Moves past the whole block, its unused third field included, which keeps the zeros from
    // EventFrame.
    at += kBlockFields;
  }
  if (mask & 0x04) at += kBlockUnused;
  // When the text ended in the first block, firstPart equals its size; substr allows that and
  // returns an empty string, so the block is all zeros.
  if (mask & 0x08) Put(&f, at, text.substr(firstPart), kBlockText2, 0);
  Seal(&f);
  return f;
}

bool Layout2(std::string rest, CStep* step, std::string* error) {
  std::string typeText = NextWord(&rest), numberText = NextWord(&rest), maskText = NextWord(&rest);
  if (maskText.empty()) {
    *error = "layout 2 takes: 2 TYPE DETECTOR/SUB MASK FIELD1|FIELD2|TEXT";
    return false;
  }
  int type = 0, noSuppress = 0, sub = 0, mask = 0;
  std::string detector;
  std::vector<std::string> texts;
  // The checks run from left to right and stop at the first failure, so `error` describes the
  // first bad part of the line.
  if (!ParseType(typeText, &type, &noSuppress, error) ||
      !ParseDetector(numberText, &detector, &sub, error) ||
      !ParseTexts(SkipBlanks(rest), 3, &texts, error))
    return false;
  // Only the two fields are measured here. How long the third text may be depends on the mask, so
  // ParseMask checks it, which is why that runs after the texts are split.
  for (int i = 0; i < 2; ++i) {
    if (texts[i].size() > kFieldSize) {
      *error = "field '" + texts[i] + "' is longer than " + std::to_string(kFieldSize) + " bytes";
      return false;
    }
  }
  if (!ParseMask(maskText, texts, &mask, error)) return false;
  step->kind = CStep::Kind::kFrame;
  step->bytes = Layout2Frame(type, noSuppress, detector, sub, mask, texts);
  return true;
}

// Hex bytes: "02 0C", "020C", "0x02 0x0c".
bool ParseHexBytes(std::string rest, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  for (std::string word = NextWord(&rest); !word.empty(); word = NextWord(&rest)) {
    std::string digits = word;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
      digits = digits.substr(2);
    // A single digit counts as a whole byte, so "2" and "0x2" both mean 02. Any other odd count,
    // such as "020", is refused because it does not show where the bytes divide.
    if (digits.size() == 1) digits = "0" + digits;
    if (digits.size() % 2 != 0) {
      *error = "'" + word + "' is not whole bytes of hexadecimal digits";
      return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
      if (hi < 0 || lo < 0) {
        *error = "'" + word + "' is not hexadecimal";
        return false;
      }
      out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
  }
  // An empty list is an error, and ParseScriptLine relies on this when it reads the first byte to
  // tell a frame from loose bytes.
  if (out->empty()) {
    *error = "no bytes given";
    return false;
  }
  return true;
}

}  // namespace

// Leaves out STX and the last byte, where the check itself stands, so Seal can run it before that
// byte is set and ShowFrame on a whole received frame. For 02 02 03 01 it gives 02 ^ 03 = 01,
// which matches.
uint8_t BlockCheck(const std::vector<uint8_t>& frame) {
  uint8_t x = 0;
  for (size_t i = 1; i + 1 < frame.size(); ++i) x ^= frame[i];
  return x;
}

const std::vector<uint8_t>& Telegram1() {
  static const std::vector<uint8_t> t = {0x02, 0x0C, 0x0A, 0xBE, 0x11, 0x00, 0x00,
                                         0x80, 0x00, 0x00, 0x00, 0x01, 0x03, 0x2B};
  return t;
}

const std::vector<uint8_t>& Telegram2() {
  static const std::vector<uint8_t> t = {0x02, 0x1A, 0x18, 0xBE, 0x17, 0x00, 0x01, 0x50, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x95, 0x00, 0x00, 0x00,
                                         0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x93};
  return t;
}

bool ParseScriptLine(const std::string& line, CStep* step, std::string* error) {
  std::string rest = line;
  std::string command = Lower(NextWord(&rest));
  // A step passed in may have been used before; bytes or a pause from the earlier line must not
  // stay in it.
  step->bytes.clear();
  step->sleepMs = 0;
  if (command == "1") return Layout1(rest, step, error);
  if (command == "2") return Layout2(rest, step, error);
  if (command == "hex" || command == "raw") {
    if (!ParseHexBytes(rest, &step->bytes, error)) return false;
    // A frame waits for its ACK; raw bytes (and hex bytes that do not begin
    // with STX) do not.
    step->kind =
        command == "hex" && step->bytes[0] == kStx ? CStep::Kind::kFrame : CStep::Kind::kBytes;
    return true;
  }
  if (command == "sleep") {
    std::string ms = NextWord(&rest);
    // The limit of seven digits keeps the value within an int for atoi, at most 9999999 ms.
    // Anything after the number is refused as well.
    if (!AllDigits(ms) || ms.size() > 7 || !SkipBlanks(rest).empty()) {
      *error = "sleep takes milliseconds, e.g. sleep 500";
      return false;
    }
    step->kind = CStep::Kind::kSleep;
    step->sleepMs = std::atoi(ms.c_str());
    return true;
  }
  // Followed by further words, these commands do not match and end up as an unknown line.
  if ((command == "enq" || command == "dle?") && SkipBlanks(rest).empty()) {
    step->kind = CStep::Kind::kBytes;
    step->bytes = command == "enq" ? std::vector<uint8_t>{kEnq} : std::vector<uint8_t>{kDle, '?'};
    return true;
  }
  *error = "unknown line '" + line + "' (see panel-sim --help for the script grammar)";
  return false;
}

bool ParseScript(const std::string& text, const std::string& fileName, std::vector<CStep>* steps,
                 std::string* error) {
  steps->clear();
  size_t begin = 0;
  // The count goes up in the loop header, so blank lines and comments passed over by `continue`
  // are counted too, and messages and origins name the line as an editor shows it.
  for (int number = 1; begin < text.size(); ++number) {
    size_t nl = text.find('\n', begin);
    std::string line = text.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin);
    begin = nl == std::string::npos ? text.size() : nl + 1;
    // The carriage return has to go, or files with CRLF line ends would carry it into the last
    // text. Blanks go with it, so a text that is to end in one needs \x20.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    std::string body = SkipBlanks(line);
    if (body.empty() || body[0] == '#') continue;
    CStep step;
    std::string why;
    if (!ParseScriptLine(body, &step, &why)) {
      *error = fileName + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    step.origin = fileName + " line " + std::to_string(number);
    // When a later line fails, the steps read before it stay in the list, so the result counts
    // only if true is returned.
    steps->push_back(step);
  }
  return true;
}

// Empty lines are kept, because ParseReplay takes the line number from the index. A newline at the
// end of the text adds no further line.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t nl = text.find('\n', begin);
    std::string line = text.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin);
    begin = nl == std::string::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<CStep> ParseReplay(const std::string& text, const std::string& fileName) {
  std::vector<CStep> steps;
  const std::vector<std::string> all = TextLines(text);
  for (size_t index = 0; index < all.size(); ++index) {
    const std::string& line = all[index];
    const int number = static_cast<int>(index) + 1;
    // "%02X " groups: two hex digits, one blank, ..., the first being 02.
    if (line.size() < 2 || (line.size() + 1) % 3 != 0) continue;
    std::vector<uint8_t> bytes;
    bool dump = true;
    for (size_t i = 0; i < line.size() && dump; i += 3) {
      int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
      dump = hi >= 0 && lo >= 0 && (i + 2 >= line.size() || line[i + 2] == ' ');
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    // Lines of any other form are passed over without an error, so a whole log can be given. Of
    // the dumps, only those beginning with STX become steps, each a frame that waits for its ACK.
    if (!dump || bytes.empty() || bytes[0] != kStx) continue;
    CStep step;
    step.kind = CStep::Kind::kFrame;
    step.bytes = bytes;
    step.origin = fileName + " line " + std::to_string(number);
    steps.push_back(step);
  }
  return steps;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Four characters hold the longest piece: a blank, two digits and the closing zero.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += buf;
  }
  return out;
}

// The raw string shows backslashes as typed. Its offsets, sizes and type values are plain text, so
// a change to the layout constants or to kTypeNames has to be made here as well.
const char* ScriptHelp() {
  return R"(Script (--script FILE), one step per line; blank lines and lines whose first
non-blank character is # are skipped; blanks at the end of a line are dropped:
  1 TYPE GROUP TEXT1|TEXT2|TEXT3
        event telegram of layout 1: GROUP 0-99 (sent packed: 12 as 0x12) or a
        byte 0xNN at offset 12; the three texts at offsets 58, 67 and 76, up to
        9 bytes each, filled up with blanks; missing texts are all blanks.
  2 TYPE DETECTOR/SUB MASK FIELD1|FIELD2|TEXT
        event telegram of layout 2: DETECTOR 1-10 digits, packed from offset 30
        and ended by nibble B; SUB 0-99 packed at offset 35 (/SUB may be left
        out: 0); MASK the presence byte at offset 56 (0x0B, 11, or auto: the
        blocks that the texts need). From offset 58 the blocks of the mask:
        0x01 TEXT's first 20 bytes, 0x02 FIELD1 and FIELD2 (9 bytes each and a
        third unused field), 0x04 6 unused bytes, 0x08 the rest of TEXT (38
        bytes). Blocks are filled up with zero bytes.
  hex BYTES     bytes as given ("02 0C 0A", "020C0A" or "0x02 0x0c"); when the
                first byte is 02 they count as a frame and wait for the ACK.
  raw BYTES     bytes as given, never waiting for an answer.
  sleep MS      pause MS milliseconds.
  enq           send ENQ (05), a sign of life.
  dle?          send DLE '?' (10 3F), which the plug-in answers with ENQ.
TYPE is a byte (0x21 or 33) or names joined by '+': ruhe 0, alarm 1,
meldung 2, voralarm 4, stoerung 8, organisation 0x10, inspektion 0x20,
wartung 0x40, revision 0x80 (alarm+inspektion is 0x21). A trailing ! (alarm!)
sets byte 11 to 1: the plug-in's suppression switches then do not apply.
Texts take the escapes \| (a bar), \\ (a backslash) and \xNN (any byte).
Every telegram is STX, DATL (the number of bytes after it), the data with byte
4 = 0x03, byte 9 = 0x11, byte 10 = TYPE, then ETX and the XOR block check of
DATL..ETX.
Example:
  # a fire alarm, then a fault of detector 123/7
  1 alarm 12 Melder 12|Halle 3|OG Nord
  sleep 500
  2 stoerung 123/7 auto Melder|Halle 3|Tuer offen
)";
}

}  // namespace panelsim
