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

// A line of the trace that the replay reads, with its number in the file.
struct CNumbered {
  int number;
  CTraceLine line;
  bool start;  // the header of a new start of the host
};

// The host's start headers and the trace lines, in their order; counts the
// starts, the lines dropped and the modules into `replay`.
std::vector<CNumbered> NumberedLines(const std::string& text, CTraceReplay* replay) {
  std::vector<CNumbered> lines;
  const std::vector<std::string> all = TextLines(text);
  for (size_t index = 0; index < all.size(); ++index) {
    const std::string& line = all[index];
    const int number = static_cast<int>(index) + 1;
    if (StartsWith(line, "# zodivev line trace")) {
      ++replay->starts;
      lines.push_back({number, {}, true});
      continue;
    }
    if (StartsWith(line, "# ")) {
      std::vector<std::string> words = Words(line);
      // "# STAMP N trace lines dropped here: ..."
      if (words.size() >= 6 && words[3] == "trace" && words[4] == "lines" && words[5] == "dropped")
        replay->dropped += std::strtoull(words[2].c_str(), nullptr, 10);
      continue;
    }
    CTraceLine parsed;
    if (!ParseTraceLine(line, &parsed)) continue;
    if (std::find(replay->modules.begin(), replay->modules.end(), parsed.module) ==
        replay->modules.end())
      replay->modules.push_back(parsed.module);
    lines.push_back({number, std::move(parsed), false});
  }
  return lines;
}

// The module to replay: the one asked for, else the trace's only one (none
// in a trace without lines); false when the trace has several to choose from.
bool ChooseModule(const std::string& module, const std::string& fileName,
                  const std::vector<std::string>& modules, std::string* chosen,
                  std::string* error) {
  *chosen = module;
  if (!chosen->empty()) return true;
  if (modules.size() > 1) {
    std::string names;
    for (const std::string& m : modules) names += (names.empty() ? "" : ", ") + m;
    *error = fileName + " traces the ports of several modules (" + names +
             "): choose one with --module NAME";
    return false;
  }
  if (!modules.empty()) *chosen = modules[0];
  return true;
}

// Gathers the panel's bursts of one module into steps: a frame from STX up
// to DATL + 2 bytes, also across bursts; every other run of a burst's bytes
// as it is. Each step keeps its first burst's time in the replay.
class CStepGatherer {
 public:
  CStepGatherer(const std::string& fileName, std::vector<CStep>* steps)
      : fileName_(fileName), steps_(steps) {}

  // The gap across a new start of the host counts as none.
  void HostStarted() { afterStart_ = true; }

  // The plug-in's ACK ends the frame as the plug-in saw it, however many
  // bytes its length byte promised.
  void PluginSent(const CTraceLine& line) {
    if (open_ && frame_ && line.bytes.size() == 1 && line.bytes[0] == kAck) Close();
  }

  void PanelSent(int number, const CTraceLine& line) {
    if (haveTime_) {
      const int64_t gap = line.unixMicros - lastUs_;
      if (!afterStart_ && gap > 0) replayUs_ += gap;
    }
    haveTime_ = true;
    afterStart_ = false;
    lastUs_ = line.unixMicros;
    for (uint8_t b : line.bytes) Add(number, b);
    // Other bytes go as the burst brought them; a frame may go on in the
    // next burst.
    if (open_ && !frame_) Close();
  }

  void Close() {
    if (!open_) return;
    // A frame whose length byte never came is sent as bytes: the plug-in
    // acknowledges none.
    step_.kind = frame_ && step_.bytes.size() >= 2 ? CStep::Kind::kFrame : CStep::Kind::kBytes;
    steps_->push_back(std::move(step_));
    step_ = CStep{};
    open_ = false;
    frame_ = false;
  }

 private:
  void Open(int number, bool frame) {
    open_ = true;
    frame_ = frame;
    step_.atUs = replayUs_;
    step_.origin = fileName_ + " line " + std::to_string(number);
  }

  void Add(int number, uint8_t b) {
    if (open_ && frame_) {
      step_.bytes.push_back(b);
      const std::vector<uint8_t>& f = step_.bytes;
      if (f.size() >= 2 && f.size() >= static_cast<size_t>(f[1]) + 2) Close();
      return;
    }
    if (b == kStx) {
      Close();
      Open(number, true);
    } else if (!open_) {
      Open(number, false);
    }
    step_.bytes.push_back(b);
  }

  const std::string& fileName_;
  std::vector<CStep>* steps_;
  CStep step_;  // the frame or other bytes being gathered
  bool open_ = false;
  bool frame_ = false;
  bool haveTime_ = false, afterStart_ = false;
  int64_t lastUs_ = 0;
  long long replayUs_ = 0;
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
  CTraceReplay replay;
  const std::vector<CNumbered> lines = NumberedLines(text, &replay);
  std::string chosen;
  if (!ChooseModule(module, fileName, replay.modules, &chosen, error)) return false;
  CStepGatherer gather(fileName, &replay.steps);
  for (const CNumbered& n : lines) {
    if (n.start)
      gather.HostStarted();
    else if (n.line.module == chosen && n.line.direction == '>')
      gather.PluginSent(n.line);
    else if (n.line.module == chosen)
      gather.PanelSent(n.number, n.line);
  }
  gather.Close();
  if (replay.steps.empty()) {
    *error = fileName + " holds no bytes from the panel ('<' lines)" +
             (chosen.empty() ? std::string() : " of module " + chosen);
    return false;
  }
  *out = std::move(replay);
  return true;
}

}  // namespace panelsim
