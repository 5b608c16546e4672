// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpus of the fuzz targets: the telegrams and settings
// files that the tests use, in each target's input form. Usage:
//   fuzz_make_corpus DIR     (makes DIR/fuzz_receive_loop, DIR/fuzz_output,
//                             DIR/fuzz_decode, DIR/fuzz_profile)
// The committed fuzz/corpus/ is its output, together with the inputs of the
// faults that fuzzing found (named for the fault).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Settings heads (the layout of fuzz::FillSettings) --------------------

struct CHead {
  // The low two bits of this byte choose the layout in FillSwitches: 0 gives ProtocolTyp 1, and 1
  // gives ProtocolTyp 2.
  uint8_t protocol = 0;  // 0: layout 1, 1: layout 2, 3: another value
  bool writeToLog = true, debug = true, msgToIni = false, second = true, sendInit = true,
       watchdog = true, melderFilter = false, typeOffset = false;
  bool groupKey = false, onlyName = false, showText = false;
  // An index into the kWidths table of FillSwitches, not the width itself. It has two bits in
  // h[2], so it must stay within 0 to 3; a larger value would spill into the bits above.
  uint8_t width = 0;        // 0, 1 (3), 2 (4)
  // Bit i is the switch at place i of the list in FillSwitches, from IgnoreRuhe at bit 0 to
  // IgnoreRevision at bit 8. 0x1FD leaves only bit 1, IgnoreAlarm, clear.
  uint16_t ignore = 0x1FD;  // every type but Alarm, as the defaults
  int8_t enqInterval = 2;
  int16_t timeout = 15;
  // The three pairs match the fields that Layout1 writes at 58, 67 and 76, nine bytes each. If one
  // side moves, the default seeds no longer cut out whole fields.
  int16_t pos1 = 58, len1 = 9, pos2 = 67, len2 = 9, pos3 = 76, len3 = 9, posM = 30;
  int32_t defaultKey = 8000;
  int16_t addOffset = 7000;
  // FillNumbers multiplies this by 1 to 9 for the nine event types, so 0 leaves them all without
  // an offset.
  int32_t typeBase = 0;

  // Packs the record into the 32 bytes that FillSettings reads back. The offsets are written out
  // on both sides, so a change in one needs the same change in the other, or seeds silently come
  // to mean other settings.
  Bytes Encode() const {
    Bytes h(32, 0);
    h[0] = protocol;
    // Each bool becomes an int before its shift, and shifts bind tighter than the ors. The
    // defaults give 0x01 + 0x02 + 0x08 + 0x10 + 0x20 = 0x3B.
    h[1] =
        static_cast<uint8_t>(writeToLog | debug << 1 | msgToIni << 2 | second << 3 | sendInit << 4 |
                             watchdog << 5 | melderFilter << 6 | typeOffset << 7);
    h[2] = static_cast<uint8_t>(groupKey | onlyName << 2 | showText << 3 | width << 4);
    h[3] = static_cast<uint8_t>(ignore & 0xFF);
    h[4] = static_cast<uint8_t>(ignore >> 8);
    h[5] = static_cast<uint8_t>(enqInterval);
    // Low byte first, as I16 reads it. A negative value survives the trip: -5 is stored as FB FF
    // and read back as -5.
    auto put16 = [&](size_t at, int16_t v) {
      h[at] = static_cast<uint8_t>(v & 0xFF);
      h[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    };
    auto put32 = [&](size_t at, int32_t v) {
      for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
    };
    put16(6, timeout);
    put16(8, pos1);
    put16(10, len1);
    put16(12, pos2);
    put16(14, len2);
    put16(16, pos3);
    put16(18, len3);
    put16(20, posM);
    put32(22, defaultKey);
    put16(26, addOffset);
    put32(28, typeBase);
    return h;
  }
};

// ---- Telegrams of the tests ------------------------------------------------

Bytes Checked(Bytes t) {
  // The length byte counts what follows it, the checksum included: an 87-byte telegram gets 85
  // (0x55). The argument must already have its full size, with a spare last byte for the checksum.
  t[1] = static_cast<uint8_t>(t.size() - 2);
  uint8_t x = 0;
  // The XOR runs from the length byte to the byte before the checksum; the STX stays out. For 02
  // 0C 0A BE 11 00 00 80 00 00 00 01 03 this gives 2B. It must come after t[1] is set, since that
  // byte is part of the sum.
  for (size_t i = 1; i + 1 < t.size(); ++i) x ^= t[i];
  t.back() = x;
  return t;
}

// Copies the characters without a terminator, so the rest of a field keeps its zeros. The caller
// must see to it that the text ends within the telegram.
void Put(Bytes* t, size_t at, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) (*t)[at + i] = static_cast<uint8_t>(text[i]);
}

Bytes Layout1(uint8_t type, uint8_t group, const std::string& f1, const std::string& f2,
              const std::string& f3, uint8_t byte11 = 0) {
  // Three fields of nine bytes fill 58 to 84, which puts the closing 0x03 at 85 and the checksum
  // at 86. Longer texts are cut so that they do not run into the next field.
  Bytes t(87, 0);
  t[0] = 0x02;
  // ModelAccepts wants this 0x03 and the 0x11 at byte 9; without either, the telegram is refused
  // whatever its type.
  t[4] = 0x03;
  t[9] = 0x11;
  t[10] = type;
  t[11] = byte11;
  t[12] = group;
  Put(&t, 58, f1.substr(0, 9));
  Put(&t, 67, f2.substr(0, 9));
  Put(&t, 76, f3.substr(0, 9));
  t[85] = 0x03;
  return Checked(t);
}

// Detector bytes at 30 (packed digits ended by nibble B), sub-number at 35,
// the mask at 56 and the blocks from 58.
Bytes Layout2(uint8_t type, const Bytes& detector, uint8_t sub, uint8_t mask,
              const std::string& field1, const std::string& field2, const std::string& text) {
  Bytes t(152, 0);
  t[0] = 0x02;
  t[4] = 0x03;
  t[9] = 0x11;
  t[10] = type;
  // At most five bytes, 30 to 34, because the sub-number follows at 35.
  for (size_t i = 0; i < detector.size() && i < 5; ++i) t[30 + i] = detector[i];
  t[35] = sub;
  t[56] = mask;
  // Only blocks named in the mask take up room, so a later block moves with those before it. With
  // mask 0x0B the blocks start at 58, 78 and 105; with 0x0F the last one starts at 111 and its 38
  // bytes end at 148, short of the 0x03 at 150.
  size_t at = 58;
  if (mask & 0x01) {
    Put(&t, at, text.substr(0, 20));
    at += 20;
  }
  if (mask & 0x02) {
    // The block is 27 bytes long but only two fields of nine are filled; its last nine bytes stay
    // zero.
    Put(&t, at, field1.substr(0, 9));
    Put(&t, at + 9, field2.substr(0, 9));
    at += 27;
  }
  if (mask & 0x04) at += 6;
  // This block carries on the text from character 20, where the first block stops. The length test
  // keeps substr from throwing on a start past the end; a short text such as "Tuer offen" leaves
  // the block zero.
  if (mask & 0x08) Put(&t, at, text.size() > 20 ? text.substr(20, 38) : "");
  t[150] = 0x03;
  return Checked(t);
}

// Characters that are no hex digits are skipped and do not end a pair, and an odd last digit is
// dropped: "02 5" gives the single byte 02.
Bytes Hex(const char* text) {
  Bytes out;
  unsigned v = 0;
  int n = 0;
  for (const char* p = text; *p; ++p) {
    int d = (*p >= '0' && *p <= '9')   ? *p - '0'
            : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10
            : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10
                                       : -1;
    if (d < 0) continue;
    v = v * 16 + static_cast<unsigned>(d);
    if (++n == 2) {
      out.push_back(static_cast<uint8_t>(v));
      v = 0;
      n = 0;
    }
  }
  return out;
}

// The line form of the receive-loop target: 0xFF doubled, 0xFF 0x00 a
// read that times out.
struct CLine {
  Bytes bytes;
  CLine& Send(const Bytes& b) {
    for (uint8_t x : b) {
      bytes.push_back(x);
      // Without the second 0xFF, ParseLine would read a timeout and swallow the next byte. The
      // bytes 02 FF go out as 02 FF FF.
      if (x == 0xFF) bytes.push_back(0xFF);
    }
    return *this;
  }
  CLine& Timeout() {
    bytes.push_back(0xFF);
    bytes.push_back(0x00);
    return *this;
  }
};

Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

void Write(const std::string& dir, const std::string& name, const Bytes& bytes) {
  std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The telegrams and settings heads that several targets' seeds share.
struct CSeeds {
  Bytes alarm = Layout1(0x01, 0x12, "Melder 12", "Halle 3", "OG Nord");
  // Type 0x80 is suppressed by the default switches, but the non-zero byte 11 lets the telegram
  // through all the same.
  Bytes revision = Layout1(0x80, 0x05, "Melder 7", "Keller", "", 1);
  Bytes fault2 =
      Layout2(0x08, {0x00, 0x01, 0x23, 0xBB, 0xBB}, 0x07, 0x0B, "Melder", "Halle 3", "Tuer offen");
  // Type 0x21 meets two rows of ModelAccepts: 0x01 in the low five bits (Alarm, let through by
  // default) and 0x20 in the high three (Inspektion, suppressed). One set switch is enough, so the
  // default mask refuses it.
  Bytes full2 = Layout2(0x21, {0x12, 0x34, 0x56, 0x78, 0x9B}, 0x99, 0x0F, "Feld 1", "Feld 2",
                        "Erster Teil des Texts, zweiter Teil des Texts");
  // Must stay ahead of layout2 and ini: members are initialised in the order of declaration, and
  // both lambdas copy this one.
  CHead defaults;
  CHead layout2 = [this] {
    CHead h = defaults;
    h.protocol = 1;
    h.width = 1;
    return h;
  }();
  CHead ini = [this] {
    CHead h = defaults;
    h.msgToIni = true;
    return h;
  }();
};

// The receive loop: the frames and control bytes of the link tests.
void WriteLoopSeeds(const CSeeds& seeds, const std::string& dir) {
  CHead quiet = seeds.defaults;
  quiet.sendInit = false;
  quiet.watchdog = false;
  // An interval of 0 makes the model expect a poll ENQ on every pass, so these seeds cover polling
  // mixed in with the replies.
  quiet.enqInterval = 0;
  quiet.ignore = 0;
  const Bytes& alarm = seeds.alarm;
  const CHead& defaults = seeds.defaults;
  // Some rows sit on an edge of the framing. "datl255" sends 256 bytes after the length byte 255,
  // so the last one is carried over as the first byte of the next pass. "stx-alone" has no length
  // byte and gets no ACK, while "datl0" does. In "alarm-ini" the pause between the two equal
  // frames makes the second a new event, not a resend.
  struct {
    const char* name;
    CHead head;
    CLine line;
  } loops[] = {
      {"alarm", defaults, CLine().Send(alarm).Timeout()},
      {"alarm-ini", seeds.ini, CLine().Send(alarm).Timeout().Send(alarm).Timeout()},
      {"datl0", defaults, CLine().Send(Hex("02 00")).Timeout()},
      {"datl0-extra", defaults, CLine().Send(Hex("02 00 41")).Timeout()},
      {"cut-short", defaults, CLine().Send(Hex("02 55 00 00 03")).Timeout()},
      {"datl255", defaults, CLine().Send(Join(Hex("02 FF"), Bytes(256, 'A'))).Timeout()},
      {"stx-alone", defaults, CLine().Send(Hex("02")).Timeout()},
      {"dle-then-frame", defaults, CLine().Send(Join(Hex("10"), alarm)).Timeout()},
      {"garbage", defaults, CLine().Send(Text("ABC"))},
      {"control", quiet,
       CLine().Send(Hex("05")).Timeout().Send(Hex("10 3F")).Timeout().Send(Hex("10 41"))},
      {"layout2", seeds.layout2, CLine().Send(seeds.fault2).Timeout().Send(seeds.full2).Timeout()},
      {"mixed", quiet,
       CLine()
           .Send(alarm)
           .Timeout()
           .Send(Hex("05"))
           .Send(seeds.revision)
           .Timeout()
           .Send(Hex("10 3F"))
           .Send(Hex("02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B"))  // the plug-in's own telegram 1
           .Timeout()},
  };
  for (const auto& l : loops) Write(dir, l.name, Join(l.head.Encode(), l.line.bytes));
}

// The output: frames as the loop hands them on, each after its length
// byte; several in one input share a second.
void WriteOutputSeeds(const CSeeds& seeds, const std::string& dir) {
  auto frames = [](std::initializer_list<Bytes> list) {
    Bytes out;
    for (const Bytes& f : list) {
      // One byte holds the length, so a frame may have at most 255 bytes; the layouts here give 87
      // and 152.
      out.push_back(static_cast<uint8_t>(f.size()));
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  };
  CHead ini2 = seeds.ini;
  ini2.second = true;
  CHead filter = seeds.layout2;
  filter.melderFilter = true;
  const Bytes& alarm = seeds.alarm;
  // In "suppressed" the first frame is of type 0x02, which the default mask drops, and the alarm
  // after it must still come through.
  struct {
    const char* name;
    CHead head;
    Bytes frames;
  } outputs[] = {
      {"alarm", seeds.defaults, frames({alarm})},
      {"burst", seeds.defaults, frames({alarm, alarm, seeds.revision, alarm})},
      {"ini-burst", ini2, frames({alarm, seeds.revision, alarm})},
      {"layout2", seeds.layout2, frames({seeds.fault2, seeds.full2})},
      {"melder-filter", filter, frames({seeds.full2})},
      {"suppressed", seeds.defaults, frames({Layout1(0x02, 0x01, "a", "b", "c"), alarm})},
  };
  for (const auto& o : outputs) Write(dir, o.name, Join(o.head.Encode(), o.frames));
}

// Decoding: the frames of the decoding tests under both layouts.
void WriteDecodeSeeds(const CSeeds& seeds, const std::string& dir) {
  CHead narrow = seeds.defaults;
  narrow.len1 = 0;
  // Positions and lengths far outside the 87-byte telegram, on both sides, for the clamping and
  // the decoder's bounds.
  CHead wild = seeds.defaults;
  wild.pos1 = -5;
  wild.len1 = 300;
  wild.pos3 = 1020;
  wild.posM = 2000;
  CHead key = seeds.layout2;
  key.groupKey = true;
  key.typeOffset = true;
  key.melderFilter = true;
  // Gives offsets of 1000 for Ruhe, 2000 for Alarm and so on up to 9000 for Revision.
  key.typeBase = 1000;
  const CHead& layout2 = seeds.layout2;
  // The frame follows the head directly, without the length byte of the output seeds. "refused"
  // fails at byte 4 and at byte 9. "layout2-04" names only the six-byte block, so its three texts
  // are not written.
  struct {
    const char* name;
    CHead head;
    Bytes frame;
  } decodes[] = {
      {"alarm", seeds.defaults, seeds.alarm},
      {"revision-not-suppressed", seeds.defaults, seeds.revision},
      {"len1-zero", narrow, seeds.alarm},
      {"out-of-bounds-settings", wild, seeds.alarm},
      {"layout2-0B", layout2, seeds.fault2},
      {"layout2-0F", layout2, seeds.full2},
      {"layout2-08", layout2, Layout2(0x01, {0x7B}, 0x1F, 0x08, "", "", "nur zweiter Teil")},
      {"layout2-04", layout2, Layout2(0x01, {0xA1}, 0xB2, 0x04, "x", "y", "z")},
      {"layout2-key", key, seeds.full2},
      {"refused", seeds.defaults, Hex("02 60 00 00 00 00 00 00 00 12 01")},
  };
  for (const auto& d : decodes) Write(dir, d.name, Join(d.head.Encode(), d.frame));
}

// The profile: settings files as the tests and the sample write them.
void WriteProfileSeeds(const std::string& dir) {
  struct {
    const char* name;
    uint8_t names;
    std::string value;
    std::string file;
  } profiles[] = {
      {"empty", 0x00, "COM3", ""},
      {"hand-edited", 0x10, "20",
       "; the panel in hall 3\r\n[Config]\r\nPort = COM2\r\n\r\n[WatchDog]\r\nTimeout=15 ; "
       "minutes\r\nStartAlarm=5000\r\n"},
      {"no-final-newline", 0x02, "\"quoted\"", "[WatchDog]\nTimeout=2"},
      {"duplicates", 0x09, "7", "[config]\nport=A\nPORT=B\n[Config]\nPort=C\n"},
      {"messages", 0x24, "\"Melder 12 Halle 3\"", "[Messages]\n8000=\"alt\"\n"},
      {"line-break-value", 0x00, "a\r\nb", "[Config]\nMode=96,E,8,1\n"},
      {"names-from-input", 0x80, "v", std::string("\x33") + "Sec" + "Key" + "[Sec]\nKey=1\n"},
  };
  for (const auto& p : profiles) {
    // The value's length has one byte, so a value may have at most 255 characters; the file text
    // needs none, as it runs to the end. "hand-edited" begins 10 02, then "20".
    Bytes b = {p.names, static_cast<uint8_t>(p.value.size())};
    b.insert(b.end(), p.value.begin(), p.value.end());
    b.insert(b.end(), p.file.begin(), p.file.end());
    Write(dir, p.name, b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus DIR\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string loop = root + "/fuzz_receive_loop", output = root + "/fuzz_output",
                    decode = root + "/fuzz_decode", profile = root + "/fuzz_profile";
  // The root comes first because mkdir makes one level at a time. A folder that already exists is
  // left as it is, and Write replaces files of the same name in it.
  for (const std::string& d : {root, loop, output, decode, profile}) mkdir(d.c_str(), 0755);
  const CSeeds seeds;
  WriteLoopSeeds(seeds, loop);
  WriteOutputSeeds(seeds, output);
  WriteDecodeSeeds(seeds, decode);
  WriteProfileSeeds(profile);
  return 0;
}
