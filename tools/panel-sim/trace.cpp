// SPDX-License-Identifier: Apache-2.0
// panel-sim's reading of a line trace: its lines, and the panel's side of it
// as steps for a replay.
#include "tools/panel-sim/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace panelsim {
namespace {

// Reads a recorded line trace and rebuilds what the panel sent as timed steps for a replay.
// ParseTraceLine accepts one line of stamp, module, direction and bytes, and IsTrace uses it to
// recognise a trace. ParseTraceReplay first collects all usable lines and the module names, then
// settles on one module, and only then walks its lines, joining bytes into frames and turning the
// gaps between bursts into send times. Results reach *out only on success.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "2026-12-24T10:31:02.123456+01:00" into microseconds since 1970 (UTC).
bool ParseStamp(const std::string& text, int64_t* out) {
  int year, month, day, hour, minute, second, offHours, offMinutes;
  char micros[8] = {}, sign = 0;
  int used = 0;
  // %n is not counted in the return value, so a full match is 10. It is also what detects trailing
  // characters. The size test on micros insists on six digits, as "5" would otherwise count as 5
  // microseconds instead of half a second.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6[0-9]%c%2d:%2d%n", &year, &month, &day,
                  &hour, &minute, &second, micros, &sign, &offHours, &offMinutes, &used) != 10 ||
      static_cast<size_t>(used) != text.size() || (sign != '+' && sign != '-') ||
      std::string(micros).size() != 6)
    return false;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const int64_t offset = (offHours * 3600 + offMinutes * 60) * (sign == '-' ? -1 : 1);
  // timegm reads the fields as UTC whatever the local time zone, so the offset is subtracted:
  // 10:31:02+01:00 is 09:31:02 UTC.
  const int64_t seconds = static_cast<int64_t>(timegm(&t)) - offset;
  *out = seconds * 1000000 + std::atoi(micros);
  return true;
}

// The words of a line, split at blanks.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t begin = line.find_first_not_of(" \t", at);
    if (begin == std::string::npos) break;
    size_t end = line.find_first_of(" \t", begin);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return words;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare clips the range to the text's length, so a text shorter than the prefix is simply
  // unequal.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The frame or other bytes of the panel's being gathered into a step.
struct CGather {
  CStep step;
  bool open = false;
  bool frame = false;
};

}  // namespace

bool ParseTraceLine(const std::string& line, CTraceLine* out) {
  std::vector<std::string> words = Words(line);
  // Four words are the least: stamp, module, direction and one byte. A line without bytes is no
  // trace line.
  if (words.size() < 4 || words[2].size() != 1 || (words[2][0] != '<' && words[2][0] != '>'))
    return false;
  CTraceLine parsed;
  if (!ParseStamp(words[0], &parsed.unixMicros)) return false;
  parsed.module = words[1];
  parsed.direction = words[2][0];
  for (size_t i = 3; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() != 2 || HexValue(w[0]) < 0 || HexValue(w[1]) < 0) return false;
    parsed.bytes.push_back(static_cast<uint8_t>(HexValue(w[0]) * 16 + HexValue(w[1])));
  }
  *out = std::move(parsed);
  return true;
}

// One valid line anywhere is enough; headers and other text around it do not matter.
bool IsTrace(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t nl = text.find('\n', begin);
    std::string line = text.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin);
    begin = nl == std::string::npos ? text.size() : nl + 1;
    CTraceLine parsed;
    if (ParseTraceLine(line, &parsed)) return true;
  }
  return false;
}

bool ParseTraceReplay(const std::string& text, const std::string& fileName,
                      const std::string& module, CTraceReplay* out, std::string* error) {
  struct CNumbered {
    int number;
    CTraceLine line;
    bool start;  // the header of a new start of the host
  };
  std::vector<CNumbered> lines;
  CTraceReplay replay;
  const std::vector<std::string> all = TextLines(text);
  for (size_t index = 0; index < all.size(); ++index) {
    const std::string& line = all[index];
    const int number = static_cast<int>(index) + 1;
    // Must come before the test for "# ", which this header also matches. The marker is stored
    // among the lines so that the second pass meets the restart at its place in time.
    if (StartsWith(line, "# zodivev line trace")) {
      ++replay.starts;
      lines.push_back({number, {}, true});
      continue;
    }
    if (StartsWith(line, "# ")) {
      std::vector<std::string> words = Words(line);
      // "# STAMP N trace lines dropped here: ..."
      if (words.size() >= 6 && words[3] == "trace" && words[4] == "lines" && words[5] == "dropped")
        replay.dropped += std::strtoull(words[2].c_str(), nullptr, 10);
      continue;
    }
    CTraceLine parsed;
    if (!ParseTraceLine(line, &parsed)) continue;
    // Keeps the names unique and in order of first appearance.
    if (std::find(replay.modules.begin(), replay.modules.end(), parsed.module) ==
        replay.modules.end())
      replay.modules.push_back(parsed.module);
    lines.push_back({number, std::move(parsed), false});
  }
  std::string chosen = module;
  if (chosen.empty()) {
    // Bytes of different ports must not be mixed into one replay, so an unclear choice is an error
    // and not a guess.
    if (replay.modules.size() > 1) {
      std::string names;
      for (const std::string& m : replay.modules) names += (names.empty() ? "" : ", ") + m;
      *error = fileName + " traces the ports of several modules (" + names +
               "): choose one with --module NAME";
      return false;
    }
    if (!replay.modules.empty()) chosen = replay.modules[0];
  }

  CGather gather;
  // Does nothing when no step is open, so it can be called freely. The fresh CGather is needed
  // because the step has just been moved from.
  auto close = [&] {
    if (!gather.open) return;
    // A frame whose length byte never came is sent as bytes: the plug-in
    // acknowledges none.
    gather.step.kind =
        gather.frame && gather.step.bytes.size() >= 2 ? CStep::Kind::kFrame : CStep::Kind::kBytes;
    replay.steps.push_back(std::move(gather.step));
    gather = CGather{};
  };
  auto open = [&](int number, long long atUs, bool frame) {
    gather.open = true;
    gather.frame = frame;
    gather.step.atUs = atUs;
    gather.step.origin = fileName + " line " + std::to_string(number);
  };
  bool haveTime = false, afterStart = false;
  int64_t lastUs = 0;
  long long replayUs = 0;
  for (const CNumbered& n : lines) {
    if (n.start) {
      afterStart = true;
      continue;
    }
    if (n.line.module != chosen) continue;
    // Lines from the plug-in add no step and leave the clock alone; gaps are measured between
    // panel bursts only.
    if (n.line.direction == '>') {
      // The plug-in's ACK ends the frame as the plug-in saw it, however
      // many bytes its length byte promised.
      if (gather.open && gather.frame && n.line.bytes.size() == 1 && n.line.bytes[0] == kAck)
        close();
      continue;
    }
    if (haveTime) {
      const int64_t gap = n.line.unixMicros - lastUs;
      // The pause across a new start is left out, and a clock that was set back adds nothing, so
      // replay times never decrease. Bursts 100 ms apart move the time on by 100000.
      if (!afterStart && gap > 0) replayUs += gap;
    }
    haveTime = true;
    afterStart = false;
    lastUs = n.line.unixMicros;
    for (uint8_t b : n.line.bytes) {
      // Inside a frame every byte is data, so a 0x02 there does not begin a new one.
      if (gather.open && gather.frame) {
        gather.step.bytes.push_back(b);
        const std::vector<uint8_t>& f = gather.step.bytes;
        // The length byte counts what follows it: 0x0C completes the frame at 12 + 2 = 14 bytes.
        // The first size test keeps f[1] from being read before it has arrived.
        if (f.size() >= 2 && f.size() >= static_cast<size_t>(f[1]) + 2) close();
        continue;
      }
      if (b == kStx) {
        // Ends any loose bytes gathered before the STX, so they become a step of their own. Both
        // steps get the same time, that of the burst.
        close();
        open(n.number, replayUs, true);
      } else if (!gather.open) {
        open(n.number, replayUs, false);
      }
      gather.step.bytes.push_back(b);
    }
    // Other bytes go as the burst brought them; a frame may go on in the
    // next burst.
    if (gather.open && !gather.frame) close();
  }
  // Sends a frame that the trace cuts off as well, with the bytes that were recorded.
  close();
  if (replay.steps.empty()) {
    *error = fileName + " holds no bytes from the panel ('<' lines)" +
             (chosen.empty() ? std::string() : " of module " + chosen);
    return false;
  }
  *out = std::move(replay);
  return true;
}

}  // namespace panelsim
