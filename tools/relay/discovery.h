// SPDX-License-Identifier: Apache-2.0
// The topics a site publishes, and Home Assistant's MQTT device discovery:
// one device per module of each site.
#pragma once

#include <string>

#include "tools/relay/settings.h"

namespace relay {

// <prefix>/<site>/status: online, and offline as the last will.
std::string StatusTopic(const CSettings& settings);
// <prefix>/<site>/<module>/<leaf> (event, watchdog, link, pending).
std::string ModuleTopic(const CSettings& settings, const std::string& module, const char* leaf);

std::string DeviceId(const CSettings& settings, const std::string& module);
std::string DiscoveryTopic(const CSettings& settings, const std::string& module);
std::string DiscoveryDocument(const CSettings& settings, const std::string& module);

}  // namespace relay
