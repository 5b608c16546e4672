// SPDX-License-Identifier: Apache-2.0
// orvaldix decode: one telegram through the plug-in's own decoding, with the
// settings of a module's working directory (read, never written), for
// commissioning and for diagnosing a panel's output.
#include "events/decode.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "events/alarm_key.h"
#include "events/layouts.h"
#include "events/panel_event.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "host/lib/checking.h"
#include "host/lib/panel_text.h"
#include "host/zodivev/check.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/run_options.h"
#include "platform/platform.h"
#include "tools/orvaldix/orvaldix.h"

namespace orvaldix {
using namespace zodivev;

namespace {

struct CDecodeOptions {
  std::string workdir = ".";
  bool json = false;
  std::string moduleName = "ORVALDIX";  // picks the settings file NAME.INI
  std::vector<std::string> hex;
};

// A module's name stands alone: no folder, no drive.
bool IsModuleName(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string::npos;
}

// What a module file given as in the host's old decode looks like.
bool LooksLikeModuleFile(const std::string& text) {
  auto endsWith = [&](const char* end) {
    size_t n = std::strlen(end);
    return text.size() > n && text.compare(text.size() - n, n, end) == 0;
  };
  return endsWith(".so") || endsWith(".dll") || endsWith(".DLL");
}

// The plug-in's status lines (clamped settings) go to stderr, so that stdout
// holds the result alone.
class CStderrService : public CHostService {
 public:
  using CHostService::CHostService;
  int ShowStatus(const char* text) override {
    std::fprintf(stderr, "%s: %s\n", ModuleName(),
                 EscapeControlBytes(text != nullptr ? text : "").c_str());
    return 1;
  }
};

using CDecodeTable = cmdline::COptionTable<CDecodeOptions>;

cmdline::CRead ModuleName(CDecodeOptions* o, const std::string&, const std::string& v) {
  if (!IsModuleName(v))
    return "--module-name takes the name of a module without folder or extension, e.g. "
           "ORVALDIX (for ORVALDIX.INI) (got '" +
           v + "')";
  o->moduleName = v;
  return {};
}

const CDecodeTable kDecodeTable = {
    CDecodeTable::Text("workdir", &CDecodeOptions::workdir),
    CDecodeTable::Flag("json", &CDecodeOptions::json),
    CDecodeTable::Value("module-name", ModuleName),
    // The same charsets as for run's status lines.
    CDecodeTable::Value("panel-charset",
                        [](CDecodeOptions*, const std::string&, const std::string& v) {
                          return cmdline::CRead(PanelCharsetRefusal(v));
                        }),
};

// 0: go on; 1: done (help shown); 2: bad usage.
int ParseDecodeOptions(const std::vector<std::string>& args, CDecodeOptions* o) {
  auto bad = [](const std::string& text) { return cmdline::BadUsage("decode", text); };
  cmdline::CParsed parsed;
  const int ended = cmdline::ParseCommand("decode", args, kDecodeTable, &parsed, o);
  if (ended >= 0) return ended == 0 ? 1 : ended;
  for (const std::string& a : parsed.operands) {
    if (o->hex.empty() && LooksLikeModuleFile(a))
      return bad(
          "takes no module file: the settings are NAME.INI of the working directory, NAME "
          "given by --module-name (default ORVALDIX), e.g. orvaldix decode --workdir "
          "/var/lib/zodivev/main '02 0C 00 00 03 ...'");
    o->hex.push_back(a);
  }
  if (o->hex.empty()) return bad("name the telegram, e.g. orvaldix decode '02 0C 00 00 03 ...'");
  return 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ShowChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  char buf[16];
  if (u < 0x20 || u >= 0x7F || c == '\'')
    std::snprintf(buf, sizeof buf, "\\x%02X", u);
  else
    std::snprintf(buf, sizeof buf, "%c", c);
  return buf;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character in quotes. Appended to a string that holds the quote, not
// "'" + ShowChar(c): GCC 12 warns falsely (-Wrestrict, its bug 105329) on
// that inlined concatenation at -O3.
std::string Quoted(char c) {
  std::string quoted = "'";
  quoted.append(ShowChar(c)).append("'");
  return quoted;
}

std::string NotHexError(const std::string& text, size_t at) {
  return Quoted(text[at]) + " at position " + std::to_string(at + 1) +
         " is not a hexadecimal digit";
}

// The bytes of a hex text: two digits a byte, blanks between bytes allowed.
// false with the reason in `error` (the character and its 1-based position).
bool ParseHex(const std::string& text, std::vector<unsigned char>* bytes, std::string* error) {
  for (size_t i = 0; i < text.size();) {
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    int high = HexDigit(text[i]);
    if (high < 0) {
      *error = NotHexError(text, i);
      return false;
    }
    int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    if (low < 0) {
      if (i + 1 < text.size() && !IsBlank(text[i + 1]))
        *error = NotHexError(text, i + 1);
      else
        *error = Quoted(text[i]) + " at position " + std::to_string(i + 1) +
                 " stands alone: every byte takes two hexadecimal digits";
      return false;
    }
    bytes->push_back(static_cast<unsigned char>(high * 16 + low));
    i += 2;
  }
  if (bytes->empty()) {
    *error = "the hex text holds no bytes";
    return false;
  }
  if (bytes->size() > static_cast<size_t>(frame::kFrameSize)) {
    *error = "it has " + std::to_string(bytes->size()) + " bytes, but a frame holds at most " +
             std::to_string(frame::kFrameSize);
    return false;
  }
  return true;
}

void AppendJson(std::string* out, const char* text) {
  out->push_back('"');
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(*p));
    } else if (*p < 0x20 || *p >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", *p);
      out->append(buf);
    } else {
      out->push_back(static_cast<char>(*p));
    }
  }
  out->push_back('"');
}

struct CNamedText {
  const char* name;
  const char* value;
};

void PrintResult(std::FILE* to, const CDecodeOptions& o, bool accepted, const char* reason,
                 const CPanelEvent& e) {
  const CNamedText before[] = {{"Mgrp", e.Mgrp}};
  const CNamedText after[] = {{"Field1", e.Field1},  {"Field2", e.Field2}, {"Field3", e.Field3},
                              {"Number", e.Number},  {"Text", e.Text},     {"Combined", e.Combined},
                              {"Display", e.Display}};
  std::string out;
  // Panel texts are converted with --panel-charset, as the host's status lines are.
  auto json = [&](const char* v) { AppendPanelTextJson(&out, v); };
  auto text = [&](const char* v) { return PanelTextShown(v); };
  if (o.json) {
    out = accepted ? "{\"accepted\":true" : "{\"accepted\":false";
    if (!accepted) {
      out += ",\"reason\":";
      AppendJson(&out, reason);
    } else {
      for (const CNamedText& t : before) {
        out += ",\"" + std::string(t.name) + "\":";
        json(t.value);
      }
      out += ",\"Key\":" + std::to_string(e.Key);
      for (const CNamedText& t : after) {
        out += ",\"" + std::string(t.name) + "\":";
        json(t.value);
      }
    }
    out += "}\n";
  } else {
    out = accepted ? "accepted: yes\n" : "accepted: no\n";
    if (!accepted) {
      out += "reason: " + EscapeControlBytes(reason) + "\n";
    } else {
      for (const CNamedText& t : before) out += std::string(t.name) + ": " + text(t.value) + "\n";
      out += "Key: " + std::to_string(e.Key) + "\n";
      for (const CNamedText& t : after) out += std::string(t.name) + ": " + text(t.value) + "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), to);
  std::fflush(to);
}

// The host library's own lines, to stderr as the host shows them.
void PrintHostLines() {
  for (const CStatusLine& line : TakeStatusLines())
    std::fprintf(stderr, "%s: %s\n", line.source.c_str(), line.text.c_str());
}

// The telegram of the arguments; 0, or 2 with the complaint said.
int ReadTelegram(const CDecodeOptions& o, std::vector<unsigned char>* bytes) {
  // Blanks separate the arguments, so a byte never spans two of them.
  std::string hexText;
  for (size_t i = 0; i < o.hex.size(); ++i) {
    if (i > 0) hexText += ' ';
    hexText += o.hex[i];
  }
  std::string error;
  if (!ParseHex(hexText, bytes, &error)) {
    cmdline::Complain("decode: bad telegram: " + error);
    return 2;
  }
  return 0;
}

// Into the working directory and the plug-in's settings from it; 0, or 2
// with the complaint said.
int ReadModuleSettings(const CDecodeOptions& o) {
  std::string workdir, why;
  if (!check::EnterWorkdir(o.workdir, &workdir, &why)) {
    cmdline::Complain("decode: cannot change into working directory " + o.workdir + ": " + why);
    return 2;
  }
  // Read as a start reads, but nothing written: the host library's own
  // lines (a settings file it cannot use, say) are kept and go to stderr
  // with the notes, so that stdout holds the result alone.
  SetCheckingMode({.readOnlyProfiles = true, .collectStatus = true});

  std::tm local{};
  platform::LocalTime(std::time(nullptr), &local);
  // Any extension will do: the name is used whole.
  frame::BuildModuleNames((o.moduleName + ".so").c_str(), local);

  CStderrService host(ModuleBaseName);
  {
    // Exactly the plug-in's start-up read, without its write-back.
    CUserProfile profile(SettingsFileName, 0);
    LoadSettings(&profile, &host);
  }
  PrintHostLines();
  return 0;
}

// A layout the plug-in does not decode, and why it is the one in force.
void NoteUnknownLayout() {
  if (events::ConfiguredLayout() != nullptr) return;
  CUserProfile probe(SettingsFileName, 0);
  bool opens = probe.OpenProfile() != 0;
  if (opens) probe.CloseProfile();
  PrintHostLines();
  cmdline::Complain(std::string("decode: note: ") +
                    (opens ? "ProtocolTyp=" + std::to_string(Settings.ProtocolTyp) + " in " +
                                 SettingsFileName + " is " + events::LayoutChoices()
                           : "cannot open " + std::string(SettingsFileName) +
                                 ", so every setting is 0 (ProtocolTyp 0)") +
                    ": no field is decoded and the key stays 0");
}

void NoteMissingStx(const std::vector<unsigned char>& bytes) {
  if (bytes[0] == 0x02) return;
  char note[160];
  std::snprintf(note, sizeof note,
                "decode: note: the first byte is 0x%02X, not STX (0x02); offsets count "
                "from the STX",
                bytes[0]);
  cmdline::Complain(note);
}

// The telegram through the plug-in's decoding, padded to a frame as the
// line's reader hands it over, and the result printed.
void DecodeAndPrint(const CDecodeOptions& o, const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> frameBuffer(static_cast<size_t>(frame::kFrameSize), 0);
  std::memcpy(frameBuffer.data(), bytes.data(), bytes.size());

  CPanelEvent event{};
  char reason[160] = "";
  bool accepted = DecodeTelegram(frameBuffer.data(), &event);
  if (!accepted) {
    events::ExplainRejection(frameBuffer.data(), reason, sizeof reason);
  } else if (events::ConfiguredLayout() != nullptr) {
    // As HandleTelegram does; other layouts have their line from decoding.
    ComputeAlarmKey(&event);
    FormatDisplayLine(&event);
  }
  PrintHostLines();
  PrintResult(stdout, o, accepted, reason, event);
}

}  // namespace

int DecodeCommand(const std::vector<std::string>& args) {
  CDecodeOptions o;
  if (int rc = ParseDecodeOptions(args, &o); rc != 0) return rc == 1 ? 0 : rc;
  std::vector<unsigned char> bytes;
  if (int rc = ReadTelegram(o, &bytes); rc != 0) return rc;
  if (int rc = ReadModuleSettings(o); rc != 0) return rc;
  NoteUnknownLayout();
  NoteMissingStx(bytes);
  DecodeAndPrint(o, bytes);
  return 0;
}

}  // namespace orvaldix
