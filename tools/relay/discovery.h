// SPDX-License-Identifier: Apache-2.0
// Home Assistant's MQTT device discovery: one device per module.
#pragma once

#include <string>

#include "tools/relay/settings.h"

namespace relay {

std::string DeviceId(const CSettings& settings, const std::string& module);
std::string DiscoveryTopic(const CSettings& settings, const std::string& module);
std::string DiscoveryDocument(const CSettings& settings, const std::string& module);

}  // namespace relay
