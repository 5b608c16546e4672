// The daily log file.
#include "frame/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "frame/names.h"
#include "platform/platform.h"

char LogPath[256];

namespace frame {
namespace {
std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

void FormatLogPath(int day, int month) {
  std::snprintf(LogPath, sizeof LogPath, "log" PLATFORM_DIR_SEP "%s_%02d%02d.LOG", ModuleBaseName,
                day, month);
}
}  // namespace

void SetLogPathForDate(int day, int month) {
  std::lock_guard<std::mutex> guard(LogLock());
  FormatLogPath(day, month);
}

void RenewLogPath(int* keptDay) {
  std::tm now{};
  if (!platform::LocalTime(std::time(nullptr), &now)) return;
  if (now.tm_mday == *keptDay) return;
  *keptDay = now.tm_mday;
  std::lock_guard<std::mutex> guard(LogLock());
  FormatLogPath(now.tm_mday, now.tm_mon + 1);
}

void WriteLogLine(const char* line, unsigned size) {
  std::lock_guard<std::mutex> guard(LogLock());
  std::FILE* f = platform::OpenFile(LogPath, "a+");
  if (f == nullptr) return;
  std::fwrite(line, 1, size, f);
  std::fclose(f);
}

void WriteLogLine(const char* line) { WriteLogLine(line, static_cast<unsigned>(std::strlen(line))); }

void CurrentLogPath(char* out, unsigned size) {
  std::lock_guard<std::mutex> guard(LogLock());
  std::snprintf(out, size, "%s", LogPath);
}

}  // namespace frame

void AppendLogLine(const char* text) {
  std::lock_guard<std::mutex> guard(frame::LogLock());
  std::FILE* f = platform::OpenFile(LogPath, "r+");
  if (f == nullptr) return;
  std::fseek(f, 0, SEEK_END);
  std::fprintf(f, "%s\n", text);
  std::fclose(f);
}
