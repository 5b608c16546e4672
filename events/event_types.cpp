// SPDX-License-Identifier: Apache-2.0
// The table of event types.
#include "events/event_types.h"

#include "frame/settings.h"

namespace events {
namespace {

constexpr CEventType kTypeRows[] = {
    {false, 0x00, "Ruhe", "IgnoreRuhe", &CSettings::IgnoreRuhe, &CSettings::AddForRuhe},
    {false, 0x01, "Alarm", "IgnoreAlarm", &CSettings::IgnoreAlarm, &CSettings::AddForAlarm},
    {false, 0x02, "Meldung", "IgnoreMeldung", &CSettings::IgnoreMeldung, &CSettings::AddForMeldung},
    {false, 0x04, "Voralarm", "IgnoreVoralarm", &CSettings::IgnoreVoralarm,
     &CSettings::AddForVoralarm},
    {false, 0x08, "Stoerung", "IgnoreStoerung", &CSettings::IgnoreStoerung,
     &CSettings::AddForStoerung},
    {false, 0x10, "Organisation", "IgnoreVoralarmOrganisation",
     &CSettings::IgnoreVoralarmOrganisation, &CSettings::AddForOrganisation},
    {true, 0x20, "Inspektion", "IgnoreInspektion", &CSettings::IgnoreInspektion,
     &CSettings::AddForInspektion},
    {true, 0x40, "Wartung", "IgnoreWartung", &CSettings::IgnoreWartung, &CSettings::AddForWartung},
    {true, 0x80, "Revision", "IgnoreRevision", &CSettings::IgnoreRevision,
     &CSettings::AddForRevision},
};

}  // namespace

std::span<const CEventType> EventTypes() { return kTypeRows; }

const CEventType* WholeByteType(uint8_t typeByte) {
  for (const CEventType& row : kTypeRows)
    if (typeByte == row.value) return &row;
  return nullptr;
}

std::string EventTypeWord(uint8_t typeByte) {
  const CEventType* row = WholeByteType(typeByte);
  std::string word = row != nullptr ? row->type : "";
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word;
}

}  // namespace events
