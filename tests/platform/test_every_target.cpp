// SPDX-License-Identifier: Apache-2.0
// What must come out the same on every target (amd64, arm64, 32-bit armhf,
// 32-bit Windows): the places where a time_t, a long or a 32-bit product
// could differ between them. One table, run by every build's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "events/alarm_key.h"
#include "events/event_names.h"
#include "events/output.h"
#include "frame/host/zodivev.h"
#include "frame/log.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "link/link.h"
#include "platform/platform.h"
#include "tests/support/support.h"
#include "tests/support/text_mode.h"

namespace {

using testsupport::CInDir;
using testsupport::CScratchDir;

std::string HexName(int64_t second) {
  char hex[9];
  events::EventHexName(second, hex, sizeof hex);
  return hex;
}

// The local date of a Unix time at noon UTC, which is the same day in every
// time zone of less than twelve hours' offset.
std::string LocalDate(int64_t second) {
  std::tm t{};
  if (!platform::LocalTime(static_cast<std::time_t>(second), &t)) return "cannot convert";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

// The log file's name on the local date of `second`.
std::string LogName(int64_t second) {
  std::tm t{};
  if (!platform::LocalTime(static_cast<std::time_t>(second), &t)) return "cannot convert";
  frame::BuildModuleNames("/opt/z/ORVALDIX.so", t);
  char log[256];
  frame::CurrentLogPath(log, sizeof log);
  return log;
}

// ReadProfileInt of a settings line "k=<value>" through the real store.
std::string ReadInt(const char* value) {
  CScratchDir dir;
  CInDir in(dir.path());
  dir.Write("P.INI", std::string("[S]\nk=") + value + "\n");
  CUserProfile profile("P.INI", 0);
  if (profile.OpenProfile() == 0) return "cannot open";
  long read = -1;
  profile.ReadProfileInt("S", "k", 555, &read);
  return std::to_string(read);
}

// The file after WriteProfileInt of `value` into an empty store.
std::string WriteInt(long value) {
  CScratchDir dir;
  CInDir in(dir.path());
  CUserProfile profile("P.INI", 0);
  if (profile.OpenProfile() == 0) return "cannot open";
  profile.WriteProfileInt("S", "k", value);
  profile.CloseProfile();
  return dir.Read("P.INI");
}

// The watchdog's countdown at start for a Timeout line of the settings file.
std::string CountdownFor(const char* timeout) {
  CScratchDir dir;
  CInDir in(dir.path());
  dir.Write("ORVALDIX.INI", std::string("[WatchDog]\nWatchDogActive=1\nTimeout=") + timeout + "\n");
  CHostService host("ORVALDIX");
  CUserProfile profile("ORVALDIX.INI", 0);
  LoadSettings(&profile, &host);
  panellink::LoadWatchdogCounter();
  return std::to_string(WatchdogCounter.load());
}

std::string Text(int64_t value) { return std::to_string(value); }

constexpr int64_t kLast32BitSecond = 2147483647;  // 2038-01-19 03:14:07 UTC
constexpr int64_t k2100Noon = 4119336000;         // 2100-07-15 12:00:00 UTC
constexpr int64_t kLastHexSecond = 4294967295;    // 2106-02-07 06:28:15 UTC

// Whether this target's clock reaches past January 2038.
constexpr bool kWide = sizeof(std::time_t) >= 8;

struct Case {
  const char* legend;
  std::function<std::string()> result;
  std::string expected;
};

TEST(EveryTarget, GivesTheSameResults) {
  const Case cases[] = {
      // Event names: eight hex digits of the Unix time.
      {"event name at the epoch", [] { return HexName(0); }, "00000000"},
      {"event name of a day in 2023", [] { return HexName(1703191536); }, "6584A3F0"},
      {"event name in the last second of a 32-bit time_t", [] { return HexName(kLast32BitSecond); },
       "7FFFFFFF"},
      {"event name one second later, past 2038", [] { return HexName(kLast32BitSecond + 1); },
       "80000000"},
      {"event name in 2100", [] { return HexName(k2100Noon); }, "F5881440"},
      {"event name in the last second of eight hex digits", [] { return HexName(kLastHexSecond); },
       "FFFFFFFF"},
      {"event names start again after February 2106", [] { return HexName(kLastHexSecond + 1); },
       "00000000"},
      // The clock past 2038: the events' dates and the log's name. The
      // 32-bit Windows build converts 32-bit times only (MinGW's time_t, with
      // which its runtime libraries are built): there a later time is
      // refused, never turned into a wrong date.
      {"the date of a time past 2038", [] { return LocalDate(k2100Noon); },
       kWide ? "2100-07-15" : "cannot convert"},
      {"the log's name on a day past 2038", [] { return LogName(k2100Noon); },
       kWide ? testsupport::NativePath("log/ORVALDIX_1507.LOG") : "cannot convert"},
      // Saturating arithmetic of the 32-bit settings.
      {"Timeout x 120 that fits", [] { return Text(panellink::WatchdogTicks(17895697)); },
       "2147483640"},
      {"Timeout x 120 one past the range saturates",
       [] { return Text(panellink::WatchdogTicks(17895698)); }, "2147483647"},
      {"the largest Timeout saturates", [] { return Text(panellink::WatchdogTicks(2147483647)); },
       "2147483647"},
      {"a negative product saturates below",
       [] { return Text(frame::SaturatedProduct(-17895698, 120)); }, "-2147483648"},
      {"the smallest times -1 saturates above",
       [] { return Text(frame::SaturatedProduct(INT32_MIN, -1)); }, "2147483647"},
      {"SleepAfterAlarm x 60 saturates", [] { return Text(frame::SaturatedProduct(35791395, 60)); },
       "2147483647"},
      {"leading digits past 32 bits saturate, not wrap",
       [] { return Text(events::LeadingDecimal("4294967297")); }, "2147483647"},
      {"leading digits below the range saturate",
       [] { return Text(events::LeadingDecimal("-2147483649")); }, "-2147483648"},
      // The settings store: a long is 64 bits on amd64, 32 bits elsewhere.
      {"the store reads 2^32 + 1 as the largest, not as 1", [] { return ReadInt("4294967297"); },
       "2147483647"},
      {"the store reads the smallest 32-bit value", [] { return ReadInt("-2147483648"); },
       "-2147483648"},
      {"the store reads leading digits only", [] { return ReadInt("12abc"); }, "12"},
      {"the store writes the smallest 32-bit value", [] { return WriteInt(-2147483647L - 1); },
       testsupport::TextModeBytes("[S]\nk=-2147483648\n")},
      {"a Timeout past the range gives the largest countdown",
       [] { return CountdownFor("99999999999"); }, "2147483647"},
      {"a Timeout of 2 gives 240 ticks", [] { return CountdownFor("2"); }, "240"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result(), c.expected) << c.legend;
}

}  // namespace
