// SPDX-License-Identifier: Apache-2.0
// What the MQTT sink makes of the broker's answers: the MQTT 5 reason codes
// of a PUBACK or CONNACK (and MQTT 3.1.1's CONNACK return codes), and
// libmosquitto's refusal of a message, in the words a person reads, with
// the setting or broker option to mend, and whether a refused row is
// parked or tried again.
#pragma once

#include <cstddef>
#include <string>

#include "tools/relay/settings.h"

namespace relay {

// MQTT 5: a reason code of this or more is a refusal.
constexpr int kMqttRefused = 0x80;

struct CPubackVerdict {
  bool park = false;  // the message itself is refused: it would be, however often it came
  std::string words;  // the code's name, its value and what to mend
};

// A PUBACK of `reason` (0x80 or more) for a message of `bytes` on `topic`.
CPubackVerdict PubackVerdict(int reason, const std::string& topic, size_t bytes,
                             const CSettings& s);

// mosquitto_publish's `rc` for a message of `bytes` on `topic`: what makes
// this one message unsendable, or "" when the refusal is not the message's
// own (no connection, no memory).
std::string PublishRefusal(int rc, const std::string& topic, size_t bytes);

// A CONNACK that refuses the connection (`v5`: an MQTT 5 reason code, else
// a 3.1.1 return code).
std::string ConnackWords(int rc, bool v5, const CSettings& s);

// Whether the CONNACK says the broker does not speak the protocol version.
bool ProtocolRefused(int rc, bool v5);

// `text` cut for one line of the journal (a topic may be 65,535 bytes).
std::string Shortened(const std::string& text);

}  // namespace relay
