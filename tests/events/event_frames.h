// SPDX-License-Identifier: Apache-2.0
// Helpers of the event tests: the settings record at its defaults, the
// settings changes of table rows, and event frames built byte by byte in a
// 1,024-byte buffer of their own (so that the address sanitizer sees any read
// past its end).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "events/panel_event.h"
#include "frame/settings.h"

namespace eventtest {

// Settings as LoadSettings leaves them for an empty, openable file.
inline void ResetSettings() {
  std::memset(&Settings, 0, sizeof Settings);
  std::snprintf(Settings.Port, sizeof Settings.Port, "%s", frame::kDefaultPort);
  std::snprintf(Settings.Mode, sizeof Settings.Mode, "%s", frame::kDefaultModeAbsent);
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i)
    Settings.*frame::kIntKeys[i].field = frame::kIntKeys[i].defaultValue;
}

// Resets Settings on construction and again on destruction, so that no test
// leaves its changes to the next one.
struct CDefaultSettings {
  CDefaultSettings() { ResetSettings(); }
  ~CDefaultSettings() { ResetSettings(); }
};

// A settings change of one test row: the field and the value it gets.
struct CSet {
  int32_t CSettings::*field;
  int32_t value;
};

inline void Apply(const std::vector<CSet>& changes) {
  for (const CSet& c : changes) Settings.*c.field = c.value;
}

// An event telegram: STX, a length byte, the two check bytes 4 and 9, the type
// byte and byte 11; every other byte 0.
class CFrame {
 public:
  explicit CFrame(uint8_t type = 0x01, uint8_t noSuppress = 0)
      : bytes_(static_cast<size_t>(frame::kFrameSize), 0) {
    bytes_[0] = 0x02;
    bytes_[1] = 0x60;
    bytes_[4] = 0x03;
    bytes_[9] = 0x11;
    bytes_[10] = type;
    bytes_[11] = noSuppress;
  }
  CFrame& Set(int offset, uint8_t value) {
    bytes_.at(static_cast<size_t>(offset)) = value;
    return *this;
  }
  // The bytes of `text` from `offset` on (no terminator).
  CFrame& Put(int offset, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i)
      bytes_.at(static_cast<size_t>(offset) + i) = static_cast<uint8_t>(text[i]);
    return *this;
  }
  CFrame& Fill(int from, int to, uint8_t value) {
    for (int i = from; i < to; ++i) bytes_.at(static_cast<size_t>(i)) = value;
    return *this;
  }
  const unsigned char* data() const { return bytes_.data(); }
  unsigned char* data() { return bytes_.data(); }

 private:
  std::vector<unsigned char> bytes_;
};

// True when `buffer` holds a terminator within its `size` bytes.
inline bool Terminated(const char* buffer, size_t size) {
  return std::memchr(buffer, 0, size) != nullptr;
}

}  // namespace eventtest
