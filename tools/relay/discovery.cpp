// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/discovery.h"

#include <cctype>

#include "orvaldix_version.h"
#include "tools/relay/json.h"

namespace relay {

// Names the MQTT topics of a site and builds the JSON document that announces one module to Home
// Assistant. ModuleTopic gives each component its state topic, and StatusTopic gives the whole
// device its availability. DeviceId ties the rest together: it is the node in the discovery topic,
// the device's identifier and the stem of every unique_id, so a change to it makes Home Assistant
// see a new device. The functions keep no state; everything comes from the settings and the module
// name.
std::string StatusTopic(const CSettings& s) { return s.mqttPrefix + "/" + s.siteId + "/status"; }

std::string ModuleTopic(const CSettings& s, const std::string& module, const char* leaf) {
  return s.mqttPrefix + "/" + s.siteId + "/" + module + "/" + leaf;
}

std::string DeviceId(const CSettings& s, const std::string& module) {
  // Home Assistant takes [a-zA-Z0-9_-] in the topic's node id.
  std::string id;
  // Each byte outside the set becomes one underscore: prefix "a/b", site "north" and module
  // "COM.1" give "a_b_north_COM_1". The bytes are taken as unsigned char because isalnum is
  // undefined for negative values.
  for (unsigned char c : s.mqttPrefix + "_" + s.siteId + "_" + module) {
    id += (std::isalnum(c) || c == '_' || c == '-') ? char(c) : '_';
  }
  return id;
}

std::string DiscoveryTopic(const CSettings& s, const std::string& module) {
  return s.discoveryPrefix + "/device/" + DeviceId(s, module) + "/config";
}

namespace {

// A component of the device: its platform, name, id and state topic, and
// what the platform adds.
JsonObject Component(const char* platform, const char* name, const std::string& uniqueId,
                     const std::string& stateTopic) {
  JsonObject c;
  c.Add("platform", platform).Add("name", name).Add("unique_id", uniqueId);
  c.Add("state_topic", stateTopic);
  return c;
}

}  // namespace

std::string DiscoveryDocument(const CSettings& s, const std::string& module) {
  std::string id = DeviceId(s, module);
  std::string device = JsonObject()
                           .Raw("identifiers", JsonArray({id}))
                           .Add("name", "Alarm panel " + module + " (" + s.siteId + ")")
                           .Add("manufacturer", "ORVALDIX")
                           .Add("model", "serial alarm panel link")
                           .Add("sw_version", ORVALDIX_VERSION)
                           .Text();
  std::string origin =
      JsonObject().Add("name", "orvaldix-relay").Add("sw_version", ORVALDIX_VERSION).Text();
  // Home Assistant accepts only the event types listed here, so the list must hold every
  // event_type that is sent on the module's event topic.
  std::string event = Component("event", "Alarm", id + "_event", ModuleTopic(s, module, "event"))
                          .Raw("event_types", JsonArray(s.EventTypes()))
                          .Text();
  std::string watchdog =
      Component("event", "Panel silent", id + "_watchdog", ModuleTopic(s, module, "watchdog"))
          .Raw("event_types", JsonArray({"watchdog"}))
          .Text();
  // The two payloads must match, letter for letter, what is published on the link topic.
  std::string link =
      Component("binary_sensor", "Panel link", id + "_link", ModuleTopic(s, module, "link"))
          .Add("device_class", "connectivity")
          .Add("payload_on", "ON")
          .Add("payload_off", "OFF")
          .Text();
  std::string pending = Component("sensor", "Events not delivered", id + "_pending",
                                  ModuleTopic(s, module, "pending"))
                            .Add("entity_category", "diagnostic")
                            .Add("state_class", "measurement")
                            .Text();
  std::string components = JsonObject()
                               .Raw("event", event)
                               .Raw("watchdog", watchdog)
                               .Raw("link", link)
                               .Raw("pending", pending)
                               .Text();
  // The parts are finished JSON text, so they go in with Raw; Add would quote them as strings.
  // Availability hangs on the site's one status topic, so all its modules go offline together. The
  // qos is spelt int64_t because a plain 1 would be ambiguous between the number and bool
  // overloads of Add.
  return JsonObject()
      .Raw("device", device)
      .Raw("origin", origin)
      .Raw("components", components)
      .Add("availability_topic", StatusTopic(s))
      .Add("payload_available", "online")
      .Add("payload_not_available", "offline")
      .Add("qos", int64_t{1})
      .Text();
}

}  // namespace relay
