// SPDX-License-Identifier: Apache-2.0
// The settings findings shared by the commissioning check and the start.
#include "events/settings_findings.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "cmdline/nearest.h"
#include "events/alarm_key.h"
#include "events/event_types.h"
#include "events/layouts.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "platform/ini_file.h"
#include "platform/platform.h"

namespace events {
namespace {

constexpr char kAlarmCommand[] = "kjarun.cmd";

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && cmdline::nearest_detail::Distance(a, b) == 0;
}

// A section the plug-in reads and the keys it reads there.
struct CKnownSection {
  std::string name;
  std::vector<std::string> keys;
  bool Holds(std::string_view key) const {
    for (const std::string& k : keys)
      if (SameName(k, key)) return true;
    return false;
  }
};

// The n of a range key "Filter<n>_...": its digits (so "Filter012_To" is
// held against "Filter12_To", which the lookup reads), else 1.
int RangeNumber(std::string_view key) {
  constexpr std::string_view kPrefix = "Filter";
  if (key.size() <= kPrefix.size() || !SameName(key.substr(0, kPrefix.size()), kPrefix)) return 1;
  const size_t start = kPrefix.size();
  size_t end = start;
  int64_t n = 0;
  while (end < key.size() && key[end] >= '0' && key[end] <= '9' && n <= INT32_MAX)
    n = n * 10 + (key[end++] - '0');
  if (end == start || n == 0 || n > INT32_MAX) return 1;
  return static_cast<int>(n);
}

// Every key the plug-in reads (and so writes), by section in reading order;
// MelderFilter's ranges with the number that `key` carries.
std::vector<CKnownSection> KnownSections(std::string_view key) {
  std::vector<CKnownSection> sections{{frame::kConfigSection, {frame::kPortKey, frame::kModeKey}}};
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i) {
    const frame::CIntKey& k = frame::kIntKeys[i];
    if (sections.back().name != k.section) sections.push_back({k.section, {}});
    sections.back().keys.push_back(k.key);
  }
  CKnownSection melder{kMelderSection, {kMaxMelderFilterKey}};
  for (const char* format : kMelderRangeKeys) {
    char name[48];
    std::snprintf(name, sizeof name, format, RangeNumber(key));
    melder.keys.push_back(name);
  }
  sections.push_back(std::move(melder));
  return sections;
}

const CKnownSection* Find(const std::vector<CKnownSection>& sections, std::string_view section) {
  for (const CKnownSection& s : sections)
    if (SameName(s.name, section)) return &s;
  return nullptr;
}

// The finding of one key line; "" when the plug-in reads it, or when it
// stands in a section of the site's own.
std::string KeyFinding(const platform::CIniText::CKeyLine& line, const std::string& file) {
  const std::vector<CKnownSection> sections = KnownSections(line.key);
  const CKnownSection* here = Find(sections, line.section);
  if (here != nullptr && here->Holds(line.key)) return "";
  const std::string where = file + " line " + std::to_string(line.line);
  for (const CKnownSection& home : sections) {
    if (!home.Holds(line.key)) continue;
    return line.key +
           (here != nullptr ? ": unknown in [" + line.section + "]"
                            : ": stands before any section") +
           "; it belongs in [" + home.name + "] (" + where +
           ": the plug-in does not read it there)";
  }
  if (here == nullptr) return "";
  const std::string why =
      " (" + where + " in [" + line.section + "]: the plug-in does not read it)";
  const std::string nearest = cmdline::NearestName(line.key, here->keys);
  if (nearest.empty()) return line.key + ": unknown key" + why;
  return line.key + ": unknown; did you mean " + nearest + "?" + why;
}

std::string AlarmCall() {
  return std::string("'") + kAlarmCommand + " " + std::to_string(Settings.StartAlarm) + "'";
}

}  // namespace

std::string PortProblem(const std::string& rawPort, const std::string& cutPort) {
  if (rawPort.size() < sizeof Settings.Port) return "";
  return "Port=" + rawPort + " is cut to '" + cutPort + "' (a port name has at most 9 characters)" +
         (rawPort.rfind("/dev/", 0) == 0
              ? "; Port takes a port name, not a device path: set Port=COM2 and start with "
                "--port-map COM2=" +
                    rawPort
              : std::string());
}

std::string ProtocolProblem() {
  if (ConfiguredLayout() != nullptr) return "";
  return "ProtocolTyp=" + std::to_string(Settings.ProtocolTyp) + " is " + LayoutChoices() +
         ": no event field is decoded and every key is 0";
}

std::string EventTypesProblem() {
  for (const CEventType& t : EventTypes())
    if (Settings.*t.ignore == 0) return "";
  return "every event type is suppressed (all Ignore... keys non-zero): no event is ever "
         "processed";
}

std::string EventTypesLine() {
  std::string passed, suppressed;
  for (const CEventType& t : EventTypes()) {
    std::string& list = Settings.*t.ignore != 0 ? suppressed : passed;
    list += (list.empty() ? "" : ", ") + std::string(t.type);
  }
  if (passed.empty()) return "";
  return "event types passed on: " + passed +
         "; suppressed (acknowledged, nothing else): " + (suppressed.empty() ? "none" : suppressed);
}

std::string TimeoutProblem() {
  if (Settings.WatchDogActive == 0 || Settings.Timeout > 0) return "";
  return "Timeout=" + std::to_string(Settings.Timeout) + ": the watchdog alarm " + AlarmCall() +
         " comes whenever its hold-off has run out, whatever the panel does";
}

std::string HoldOffProblem() {
  if (Settings.WatchDogActive == 0 || frame::SaturatedProduct(Settings.SleepAfterAlarm, 60) > 0)
    return "";
  return "SleepAfterAlarm=" + std::to_string(Settings.SleepAfterAlarm) +
         ": while the panel is silent the alarm " + AlarmCall() +
         " is raised every second; set it to the minutes between repeats";
}

std::vector<std::string> UnknownKeysIn(const std::string& text, const std::string& file) {
  std::vector<std::string> out;
  for (const platform::CIniText::CKeyLine& line : platform::CIniText(text).Keys())
    if (std::string finding = KeyFinding(line, file); !finding.empty())
      out.push_back(std::move(finding));
  return out;
}

std::vector<std::string> UnknownKeyProblems() {
  // Found as the profile finds it: "orvaldix.ini" serves "ORVALDIX.INI".
  char path[4096];
  int others = 0;
  platform::MapFileName(SettingsFileName, path, sizeof path, &others);
  std::string text, error;
  if (!platform::ReadIniFile(path, false, &text, &error)) return {};
  return UnknownKeysIn(text, SettingsFileName);
}

std::vector<std::string> SettingsProblems(const std::string& rawPort, const std::string& cutPort) {
  std::vector<std::string> out;
  for (std::string text : {PortProblem(rawPort, cutPort), ProtocolProblem(), EventTypesProblem(),
                           TimeoutProblem(), HoldOffProblem()})
    if (!text.empty()) out.push_back(std::move(text));
  for (std::string& text : UnknownKeyProblems()) out.push_back(std::move(text));
  return out;
}

}  // namespace events
