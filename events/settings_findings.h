// SPDX-License-Identifier: Apache-2.0
// What the settings make a start do that a site does not want, in the words
// of the commissioning check: `orvaldix check` lists each as a problem and
// the plug-in's start says each as a warning, so that a start tells what a
// check would. Each reads the global Settings as LoadSettings left them.
#pragma once

#include <string>
#include <vector>

namespace events {

// The problems, one text each, in the check's order. `rawPort` and
// `cutPort` are Port as the file holds it and as the settings keep it (at
// most 9 characters), both as the caller shows them. Reads the settings
// file SettingsFileName for its unknown keys.
std::vector<std::string> SettingsProblems(const std::string& rawPort, const std::string& cutPort);

// The keys that the plug-in does not read although they stand in the
// sections it reads (Config, Offset, WatchDog, MelderFilter; names without
// regard to case), one problem each in the order of the file `text` (shown
// as `file`): "IgnoreStorung: unknown; did you mean IgnoreStoerung?
// (ORVALDIX.INI line 12 in [Config]: ...)", "... unknown key ..." when no
// known key is near, "...; it belongs in [WatchDog] ..." for a known key in
// another of those sections or before the first one. Keys of other sections
// are the site's own and none of the plug-in's business.
std::vector<std::string> UnknownKeysIn(const std::string& text, const std::string& file);
// UnknownKeysIn of the settings file SettingsFileName as it is now (none
// when it cannot be read: that is said where it is opened).
std::vector<std::string> UnknownKeyProblems();

// "event types passed on: Alarm; suppressed: Ruhe, Meldung, ..." (or
// "... suppressed: none"); "" when none is passed on (a problem above).
std::string EventTypesLine();

// The single findings, "" when the settings are fine there.
std::string PortProblem(const std::string& rawPort, const std::string& cutPort);
std::string ProtocolProblem();
std::string EventTypesProblem();
std::string TimeoutProblem();
std::string HoldOffProblem();

}  // namespace events
