// SPDX-License-Identifier: Apache-2.0
// The settings findings shared by the commissioning check and the start.
#include "events/settings_findings.h"

#include "events/event_types.h"
#include "events/layouts.h"
#include "frame/settings.h"

namespace events {
namespace {

constexpr char kAlarmCommand[] = "kjarun.cmd";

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

std::vector<std::string> SettingsProblems(const std::string& rawPort, const std::string& cutPort) {
  std::vector<std::string> out;
  for (std::string text : {PortProblem(rawPort, cutPort), ProtocolProblem(), EventTypesProblem(),
                           TimeoutProblem(), HoldOffProblem()})
    if (!text.empty()) out.push_back(std::move(text));
  return out;
}

}  // namespace events
