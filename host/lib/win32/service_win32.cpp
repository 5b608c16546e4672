// The service object and the host's status output on Win32. The panel's
// character set is a Windows code page (850, 1252, ...), converted with the
// system's tables instead of iconv.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "frame/host/zodivev.h"
#include "host/lib/hostlib.h"

namespace zodivev {
namespace {

std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}
StatusFormat g_format = StatusFormat::kText;
// The panel's code page; 0: the bytes as they come. Set before any thread
// prints.
UINT g_codePage = 0;

void AppendEscape(std::string* out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out->append(buf);
}

// One byte of panel text in UTF-8; false when the code page has no
// character for it.
bool ByteToUtf8(UINT codePage, unsigned char byte, std::string* out) {
  wchar_t wide = 0;
  char c = static_cast<char>(byte);
  if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &c, 1, &wide, 1) != 1) return false;
  char utf8[8];
  int n = WideCharToMultiByte(CP_UTF8, 0, &wide, 1, utf8, sizeof utf8, nullptr, nullptr);
  if (n <= 0) return false;
  out->assign(utf8, static_cast<size_t>(n));
  return true;
}

// The text for a line: control bytes (and, once converted, the C1 controls
// U+0080 to U+009F, which a terminal may act on) written as \xNN in a text
// line and as \u00NN in JSON; a byte that does not convert stands as the
// text \xNN in both.
std::string Render(const char* text, bool convert, bool json) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    unsigned c = *p;
    if (convert && c >= 0x80) {
      std::string utf8;
      if (!ByteToUtf8(g_codePage, *p, &utf8)) {
        AppendEscape(&out, json ? "\\\\x%02X" : "\\x%02X", c);
      } else if (utf8.size() == 2 && static_cast<unsigned char>(utf8[0]) == 0xC2 &&
                 static_cast<unsigned char>(utf8[1]) <= 0x9F) {
        AppendEscape(&out, json ? "\\u%04x" : "\\x%02X", static_cast<unsigned char>(utf8[1]));
      } else {
        out += utf8;
      }
      continue;
    }
    if (json) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7F || (!convert && c >= 0x80)) {
        AppendEscape(&out, "\\u%04x", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else if (c < 0x20 || c == 0x7F || c == '\\') {
      AppendEscape(&out, "\\x%02X", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// "CP850", "850", "IBM850", "WINDOWS-1252", "ISO-8859-1", "LATIN1" (any
// case) as a code page number; 0 when the name is none of these.
UINT CodePageOf(const std::string& name) {
  std::string upper;
  for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper == "LATIN1" || upper == "LATIN-1") return 28591;
  const char* prefixes[] = {"ISO-8859-", "ISO8859-", "WINDOWS-", "CP", "IBM", ""};
  for (const char* prefix : prefixes) {
    size_t n = std::strlen(prefix);
    if (upper.compare(0, n, prefix) != 0 || upper.size() == n || upper.size() > n + 5) continue;
    std::string digits = upper.substr(n);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long number = std::strtoul(digits.c_str(), nullptr, 10);
    if (n == 9 || n == 8) return number >= 1 && number <= 16 ? 28590 + number : 0;
    return static_cast<UINT>(number);
  }
  return 0;
}

}  // namespace

bool SetPanelCharset(const char* name) {
  if (name == nullptr || *name == '\0') {
    g_codePage = 0;
    return true;
  }
  UINT codePage = CodePageOf(name);
  CPINFO info{};
  // The plug-in's texts are 8-bit, one character a byte, with ASCII as it
  // is: a multi-byte code page cannot be what the panel sends.
  if (codePage == 0 || !IsValidCodePage(codePage) || !GetCPInfo(codePage, &info) ||
      info.MaxCharSize != 1)
    return false;
  for (unsigned char c = ' '; c <= '~'; ++c) {
    std::string utf8;
    if (!ByteToUtf8(codePage, c, &utf8) || utf8.size() != 1 || utf8[0] != static_cast<char>(c))
      return false;
  }
  g_codePage = codePage;
  return true;
}

void SetStatusFormat(StatusFormat format) { g_format = format; }

std::string EscapeControlBytes(const char* text) { return Render(text, false, false); }

void PrintStatus(const char* source, const char* text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // Panel text comes in the modules' lines; the host's own are its own.
  bool convert = g_codePage != 0 && std::strcmp(source, "zodivev") != 0;
  std::string line;
  if (g_format == StatusFormat::kJson) {
    line = std::string("{\"time\":\"") + stamp + "\",\"module\":\"" + Render(source, false, true) +
           "\",\"text\":\"" + Render(text, convert, true) + "\"}\n";
  } else {
    line = std::string(stamp) + ' ' + source + ": " + Render(text, convert, false) + '\n';
  }
  std::lock_guard<std::mutex> guard(OutputLock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zodivev

CHostService::CHostService(const char* moduleName) {
  std::snprintf(moduleName_, sizeof moduleName_, "%s", moduleName);
}

CHostService::~CHostService() = default;

int CHostService::ShowStatus(const char* text) {
  zodivev::PrintStatus(moduleName_, text != nullptr ? text : "");
  return 1;
}

CDosFile::CDosFile(const char* path) { std::snprintf(path_, sizeof path_, "%s", path); }
CDosFile::~CDosFile() = default;
