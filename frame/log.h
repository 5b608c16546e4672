// SPDX-License-Identifier: Apache-2.0
// The daily log file "log/<module>_DDMM.LOG": its name and its lines.
// Every renewal of the name and every line written happen under one lock, so
// no reader sees a half-renewed name and lines of the receive loop and the
// watchdog never mix.
#pragma once

// The current day's file, relative to the working directory. Guarded by the
// log lock: read it through the functions below.
extern char LogPath[256];

// Opens the current file with "r+" (it must exist), writes `text` and a line
// end at its end, closes it. Writes nothing when the file does not exist or
// cannot be opened.
void AppendLogLine(const char* text);

namespace frame {

// Builds LogPath for the day of the month and month (1 to 12).
void SetLogPathForDate(int day, int month);

// The receive loop's renewal: when the local day of the month differs from
// *keptDay, keeps the new day and rebuilds LogPath.
void RenewLogPath(int* keptDay);

// One receive-loop line: opens the current file with "a+" (created when
// missing), writes `size` bytes of `line` as they are, closes it. A file that
// cannot be opened costs this line only.
void WriteLogLine(const char* line, unsigned size);
// The same for a NUL-terminated line.
void WriteLogLine(const char* line);

// A copy of the current LogPath.
void CurrentLogPath(char* out, unsigned size);

}  // namespace frame
