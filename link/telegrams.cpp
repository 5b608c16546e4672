// SPDX-License-Identifier: Apache-2.0
// The two fixed telegrams and the serialised writes to the port.
#include <mutex>

#include "link/link.h"
#include "link/receive_loop.h"

std::atomic<int32_t> WatchdogCounter{0};
std::atomic<int32_t> SecondsSinceEnq{0};

namespace panellink {

std::atomic<CLinePort*> Port{nullptr};
std::atomic<int64_t> NextTickNs{0};

namespace {
std::mutex& PortLock() {
  static std::mutex lock;
  return lock;
}

constexpr unsigned char BlockCheck(const unsigned char* t, size_t size) {
  unsigned char x = 0;
  for (size_t i = 1; i + 1 < size; ++i) x ^= t[i];
  return x;
}

// Telegram 1: DATL counts the 12 bytes that follow it.
constexpr unsigned char kTelegram1[] = {0x02, 0x0C, 0x0A, 0xBE, 0x11, 0x00, 0x00,
                                        0x80, 0x00, 0x00, 0x00, 0x01, 0x03, 0x2B};
// Telegram 2 goes out exactly as the panel expects it, its two length bytes
// (26 and 24, for 24 and 22 bytes) included.
constexpr unsigned char kTelegram2[] = {0x02, 0x1A, 0x18, 0xBE, 0x17, 0x00, 0x01, 0x50, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x95, 0x00, 0x00, 0x00,
                                        0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x93};
static_assert(sizeof kTelegram1 == 14 && sizeof kTelegram2 == 26);
static_assert(BlockCheck(kTelegram1, sizeof kTelegram1) == kTelegram1[sizeof kTelegram1 - 1]);
static_assert(BlockCheck(kTelegram2, sizeof kTelegram2) == kTelegram2[sizeof kTelegram2 - 1]);
}  // namespace

void SendBytes(CLinePort* port, const unsigned char* bytes, size_t count) {
  if (port == nullptr) return;
  std::lock_guard<std::mutex> guard(PortLock());
  for (size_t i = 0; i < count; ++i) port->WriteByte(bytes[i]);
}

void SendControl(CLinePort* port, unsigned char byte) { SendBytes(port, &byte, 1); }

void SendTelegram1(CLinePort* port) { SendBytes(port, kTelegram1, sizeof kTelegram1); }
void SendTelegram2(CLinePort* port) { SendBytes(port, kTelegram2, sizeof kTelegram2); }

}  // namespace panellink

void SendInitTelegram1() { panellink::SendTelegram1(panellink::Port.load()); }
void SendInitTelegram2() { panellink::SendTelegram2(panellink::Port.load()); }
