// SPDX-License-Identifier: Apache-2.0
// The daily log file.
#include "frame/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "frame/names.h"
#include "platform/platform.h"

char LogPath[256];

namespace frame {
namespace {
std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

// The day's file, held open between lines (under the log lock): opening it
// for each line took the folder's lock, which the event files' links of
// every module wait for too. Never destroyed: a line written at the
// process's end still finds it.
platform::CAppendFile& LogFile() {
  static auto* file = new platform::CAppendFile;
  return *file;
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

// The log folder is shared with the event files, which anyone may write to:
// CAppendFile never writes through a link planted at the day's name, never
// blocks on a FIFO there, and writes each line with one append.
void WriteLogLine(const char* line, unsigned size) {
  std::lock_guard<std::mutex> guard(LogLock());
  LogFile().Append(LogPath, line, size, true);
}

void WriteLogLine(const char* line) {
  WriteLogLine(line, static_cast<unsigned>(std::strlen(line)));
}

void CurrentLogPath(char* out, unsigned size) {
  std::lock_guard<std::mutex> guard(LogLock());
  std::snprintf(out, size, "%s", LogPath);
}

}  // namespace frame

void AppendLogLine(const char* text) {
  std::string line = std::string(text != nullptr ? text : "") + "\n";
  std::lock_guard<std::mutex> guard(frame::LogLock());
  // Without `create`: the line goes only into a file that exists already.
  frame::LogFile().Append(LogPath, line.data(), line.size(), false);
}
