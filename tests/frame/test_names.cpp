// SPDX-License-Identifier: Apache-2.0
// The file names derived from the module's name.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/log.h"
#include "frame/names.h"
#include "tests/support/text_mode.h"

namespace {

// Each case gives a module path and a date, and every name must follow from these alone. The
// folder and the last extension fall away and the letter case stays, so /x/My.Panel.so gives
// My.Panel.
TEST(ModuleNames, FollowTheModuleFileName) {
  struct Case {
    const char* legend;
    const char* path;
    int day, month;
    const char* base;
    const char* log;
  } cases[] = {
      {"the plug-in itself on 7 March", "/opt/z/ORVALDIX.so", 7, 3, "ORVALDIX",
       "log/ORVALDIX_0703.LOG"},
      {"a renamed copy", "/var/lib/z/ABC.so", 31, 12, "ABC", "log/ABC_3112.LOG"},
      {"a name with dots keeps all but the extension", "/x/My.Panel.so", 1, 1, "My.Panel",
       "log/My.Panel_0101.LOG"},
      {"case as the system reports it", "orvaldix.so", 15, 6, "orvaldix", "log/orvaldix_1506.LOG"},
  };
  for (const Case& c : cases) {
    std::tm t{};
    t.tm_mday = c.day;
    // tm_mon counts from 0, so March goes in as 2. The log name puts the day before the month:
    // 0703 for 7 March.
    t.tm_mon = c.month - 1;
    // The names are globals, so each call must replace what the previous case left there.
    frame::BuildModuleNames(c.path, t);
    EXPECT_STREQ(ModuleBaseName, c.base) << c.legend;
    EXPECT_EQ(std::string(SettingsFileName), std::string(c.base) + ".INI") << c.legend;
    EXPECT_EQ(std::string(BatchFileName), std::string(c.base) + ".BAT") << c.legend;
    char log[256];
    frame::CurrentLogPath(log, sizeof log);
    EXPECT_EQ(log, testsupport::NativePath(c.log)) << c.legend;
  }
}

}  // namespace
