// SPDX-License-Identifier: Apache-2.0
#include "events/event_names.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace {

std::mutex& CursorLock() {
  static std::mutex lock;
  return lock;
}
events::CNameCursor& Cursor() {
  static events::CNameCursor cursor;
  return cursor;
}

}  // namespace

int64_t events::NextEventSecond() {
  std::lock_guard<std::mutex> guard(CursorLock());
  return Cursor().Next(platform::UnixSeconds());
}

int64_t events::LastEventSecond() {
  std::lock_guard<std::mutex> guard(CursorLock());
  return Cursor().Last();
}

void events::EventHexName(int64_t second, char* hex, size_t size) {
  // unsigned: the conversion keeps the low 32 bits, without undefined behaviour.
  std::snprintf(hex, size, "%08" PRIX32, static_cast<uint32_t>(second));
}
