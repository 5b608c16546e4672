// SPDX-License-Identifier: Apache-2.0
#include "tools/relay/mqtt_reasons.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdio>
#include <utility>

namespace relay {
namespace {

// The longest topic MQTT carries: its length is a 16-bit field.
constexpr size_t kMaxTopic = 65535;

// Pairs one refusal code with its fate and its advice. A code without a row is not parked and gets
// the general hint in PubackVerdict.
struct CPubackRow {
  int reason;
  bool park;
  const char* hint;  // $T: the topic, $N: the message's bytes, $U: MQTT_USER
};

// A PUBACK's refusals. Parked: the codes about the message itself, which
// it would get again however often it came. The rest are the broker's
// state or rules of the moment: tried again with back-off.
const CPubackRow kPubackRows[] = {
    {MQTT_RC_UNSPECIFIED, false, "the broker gave no reason (its log says more)"},
    {MQTT_RC_IMPLEMENTATION_SPECIFIC, false,
     "a rule of the broker's own refused it (a plug-in; its log says more)"},
    {MQTT_RC_NOT_AUTHORIZED, false,
     "MQTT_USER=$U may not publish to $T: allow it in the broker's ACL (acl_file)"},
    {MQTT_RC_TOPIC_NAME_INVALID, true,
     "the broker refuses the topic $T (MQTT_TOPIC_PREFIX, SITE and the module name make it)"},
    {MQTT_RC_PACKET_ID_IN_USE, false, "the broker still holds the message id"},
    {MQTT_RC_PACKET_TOO_LARGE, true,
     "the broker refuses messages larger than its message_size_limit (this one is $N bytes)"},
    {MQTT_RC_QUOTA_EXCEEDED, false,
     "the broker's quota for this client is used up (max_queued_messages, a plug-in's limit)"},
    {MQTT_RC_PAYLOAD_FORMAT_INVALID, true, "the broker refuses the payload (JSON in UTF-8)"},
};

// Works on a copy of the row's hint. Each mark is two characters long, the length that replace
// cuts out, so a new mark must be too. With bytes = 300000, "this one is $N bytes" becomes "this
// one is 300000 bytes".
std::string Fill(std::string text, const std::string& topic, size_t bytes, const CSettings& s) {
  const std::pair<const char*, std::string> marks[] = {
      {"$T", Shortened(topic)}, {"$N", std::to_string(bytes)}, {"$U", s.mqttUser}};
  for (const auto& [mark, value] : marks) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, value);
  }
  return text;
}

// The mask keeps two digits at most, so the text and its NUL take 5 of the 8 bytes; 135 gives
// 0x87.
std::string Hex(int code) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", code & 0xff);
  return b;
}

}  // namespace

// For MQTT_RC_PACKET_TOO_LARGE the row sets park and its hint names the message's size; the words
// become the library's name for the code, then (0x95), then the hint.
CPubackVerdict PubackVerdict(int reason, const std::string& topic, size_t bytes,
                             const CSettings& s) {
  CPubackVerdict v;
  std::string hint = "the broker's log says more";
  // Runs on after a match; the codes in the table differ, so at most one row applies.
  for (const CPubackRow& row : kPubackRows) {
    if (row.reason == reason) {
      v.park = row.park;
      hint = Fill(row.hint, topic, bytes, s);
    }
  }
  v.words = std::string(mosquitto_reason_string(reason)) + " (" + Hex(reason) + "): " + hint;
  return v;
}

std::string PublishRefusal(int rc, const std::string& topic, size_t bytes) {
  // Comes before rc is looked at, so an overlong topic is told by its length and not as merely
  // invalid. 65535 bytes pass, 65536 do not.
  if (topic.size() > kMaxTopic) {
    return "its topic " + Shortened(topic) + " is " + std::to_string(topic.size()) +
           " bytes, MQTT carries at most 65535 (the module name is too long)";
  }
  switch (rc) {
    case MOSQ_ERR_INVAL:
      return "its topic " + Shortened(topic) + " is not a valid MQTT topic";
    case MOSQ_ERR_MALFORMED_UTF8:
      return "its topic " + Shortened(topic) + " is not valid UTF-8";
    case MOSQ_ERR_PAYLOAD_SIZE:
      return "its payload of " + std::to_string(bytes) + " bytes is more than MQTT carries";
    case MOSQ_ERR_OVERSIZE_PACKET:
      return "the message (" + std::to_string(bytes) +
             " bytes) is larger than the broker's maximum packet size (max_packet_size)";
    // The empty string is an answer too: the caller can tell by it that the message may be sent
    // later.
    default:
      return "";
  }
}

// The two protocol versions number their codes differently, so v5 must match the version the
// connection was tried with.
bool ProtocolRefused(int rc, bool v5) {
  return v5 ? rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION : rc == CONNACK_REFUSED_PROTOCOL_VERSION;
}

// The code is shown as its protocol writes it: a refused login reads (0x87) in MQTT 5 and (5) in
// 3.1.1.
std::string ConnackWords(int rc, bool v5, const CSettings& s) {
  std::string name =
      v5 ? std::string(mosquitto_reason_string(rc)) + " (" + Hex(rc) + ")"
         : std::string(mosquitto_connack_string(rc)) + " (" + std::to_string(rc) + ")";
  // Names the password's file, not its content, so the text can go into the journal.
  std::string login =
      s.mqttUser.empty()
          ? "no MQTT_USER is set and the broker wants one: set MQTT_USER and MQTT_PASSWORD_FILE"
          : "mend MQTT_USER=" + s.mqttUser +
                (s.mqttPasswordFile.empty()
                     ? " or set MQTT_PASSWORD_FILE"
                     : " or the password in MQTT_PASSWORD_FILE=" + s.mqttPasswordFile +
                           " (read again before each try)");
  std::string hint = "tried again";
  bool badLogin =
      v5 ? (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED)
         : (rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED);
  if (badLogin) hint = login;
  // Overrides the general hint; the codes tested here and above are distinct, so no login advice
  // is lost.
  if (v5 ? rc == MQTT_RC_CLIENTID_NOT_VALID : rc == CONNACK_REFUSED_IDENTIFIER_REJECTED) {
    hint = "mend MQTT_CLIENT_ID=" + s.mqttClientId;
  }
  // MQTT 3.1.1 has no return code for a ban, hence the test of v5.
  if (v5 && rc == MQTT_RC_BANNED) hint = "the broker bans this client (MQTT_CLIENT_ID, MQTT_USER)";
  return "the broker " + s.mqttHost + ":" + std::to_string(s.mqttPort) +
         " refused the connection: " + name + ": " + hint;
}

// 80 bytes pass whole; of 200 the first 80 stay, followed by "... (200 characters)".
std::string Shortened(const std::string& text) {
  constexpr size_t kKeep = 80;
  if (text.size() <= kKeep) return text;
  return text.substr(0, kKeep) + "... (" + std::to_string(text.size()) + " characters)";
}

}  // namespace relay
