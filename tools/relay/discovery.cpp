// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/discovery.h"

#include <cctype>

#include "orvaldix_version.h"
#include "tools/relay/json.h"

namespace relay {

std::string DeviceId(const CSettings& s, const std::string& module) {
  // Home Assistant takes [a-zA-Z0-9_-] in the topic's node id.
  std::string id;
  for (unsigned char c : s.mqttPrefix + "_" + module) {
    id += (std::isalnum(c) || c == '_' || c == '-') ? char(c) : '_';
  }
  return id;
}

std::string DiscoveryTopic(const CSettings& s, const std::string& module) {
  return s.discoveryPrefix + "/device/" + DeviceId(s, module) + "/config";
}

std::string DiscoveryDocument(const CSettings& s, const std::string& module) {
  std::string id = DeviceId(s, module);
  std::string base = s.mqttPrefix + "/" + module;
  std::string device = JsonObject()
                           .Raw("identifiers", JsonArray({id}))
                           .Add("name", "Alarm panel " + module)
                           .Add("manufacturer", "ORVALDIX")
                           .Add("model", "serial alarm panel link")
                           .Add("sw_version", ORVALDIX_VERSION)
                           .Text();
  std::string origin =
      JsonObject().Add("name", "orvaldix-relay").Add("sw_version", ORVALDIX_VERSION).Text();
  std::string event = JsonObject()
                          .Add("platform", "event")
                          .Add("name", "Alarm")
                          .Add("unique_id", id + "_event")
                          .Add("state_topic", base + "/event")
                          .Raw("event_types", JsonArray(s.EventTypes()))
                          .Text();
  std::string link = JsonObject()
                         .Add("platform", "binary_sensor")
                         .Add("name", "Panel link")
                         .Add("unique_id", id + "_link")
                         .Add("state_topic", base + "/link")
                         .Add("device_class", "connectivity")
                         .Add("payload_on", "ON")
                         .Add("payload_off", "OFF")
                         .Text();
  std::string pending = JsonObject()
                            .Add("platform", "sensor")
                            .Add("name", "Events not delivered")
                            .Add("unique_id", id + "_pending")
                            .Add("state_topic", base + "/pending")
                            .Add("entity_category", "diagnostic")
                            .Add("state_class", "measurement")
                            .Text();
  std::string components =
      JsonObject().Raw("event", event).Raw("link", link).Raw("pending", pending).Text();
  return JsonObject()
      .Raw("device", device)
      .Raw("origin", origin)
      .Raw("components", components)
      .Add("availability_topic", s.mqttPrefix + "/status")
      .Add("payload_available", "online")
      .Add("payload_not_available", "offline")
      .Add("qos", int64_t{1})
      .Text();
}

}  // namespace relay
