// The service object and the host's status output.
#include <unistd.h>

#include <cstdio>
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

void AppendJsonString(std::string* out, const char* text) {
  out->push_back('"');
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    char buf[8];
    if (*p == '"' || *p == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(*p));
    } else if (*p < 0x20 || *p >= 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", *p);
      out->append(buf);
    } else {
      out->push_back(static_cast<char>(*p));
    }
  }
  out->push_back('"');
}
}  // namespace

void SetStatusFormat(StatusFormat format) { g_format = format; }

std::string EscapeControlBytes(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F || *p == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", *p);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(*p));
    }
  }
  return out;
}

void PrintStatus(const char* source, const char* text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  if (g_format == StatusFormat::kJson) {
    line = "{\"time\":\"";
    line += stamp;
    line += "\",\"module\":";
    AppendJsonString(&line, source);
    line += ",\"text\":";
    AppendJsonString(&line, text);
    line += "}\n";
  } else {
    line = stamp;
    line += ' ';
    line += source;
    line += ": ";
    line += EscapeControlBytes(text);
    line += '\n';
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
