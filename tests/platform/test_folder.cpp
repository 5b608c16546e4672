// SPDX-License-Identifier: Apache-2.0
// The event folder's temporary files: a name of each write's own, and on a
// failure nothing of anyone else's touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/support.h"
#include "tests/support/text_mode.h"

namespace {

using testsupport::CScratchDir;

// ORVALDIX_NAMED_TEMPS=1 while it lives: the folder's new files take a
// temporary name, as on a file system without nameless files (Windows
// always does so).
struct CNamedTemps {
#ifdef _WIN32
  explicit CNamedTemps(bool) {}
#else
  explicit CNamedTemps(bool on) {
    if (on) setenv("ORVALDIX_NAMED_TEMPS", "1", 1);
  }
  ~CNamedTemps() { unsetenv("ORVALDIX_NAMED_TEMPS"); }
#endif
};

// Everything in the folder but the names of `kept`.
std::vector<std::string> Others(const CScratchDir& dir, const std::vector<std::string>& kept) {
  std::vector<std::string> others;
  for (const std::string& name : dir.List())
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) others.push_back(name);
  return others;
}

// A new file on its way, both ways of making one: written and settled, it
// shows under no event name; its link never replaces what stands at a name;
// a name taken back lets it take another, with its data; and once closed,
// only the names it was given are left, whole.
TEST(Folder, ANewFileIsSeenOnlyUnderTheNamesItIsGivenAndNeverReplacesOne) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "temporary names (forced)" : "nameless where the file system can");
    CNamedTemps force(named);
    CScratchDir dir;
    dir.Write("TAKEN.ALR", "another writer's\n");
    platform::CFolder folder(dir.path().c_str());
    ASSERT_EQ(folder.Error(), 0);
    platform::CNewFile file;
    ASSERT_EQ(folder.WriteNew("event\n", 6, &file), 0);
    ASSERT_EQ(folder.Settle(&file), 0);
#ifndef _WIN32
    EXPECT_EQ(file.temp[0] != '\0', named) << "temporary name: \"" << file.temp << "\"";
#endif
    EXPECT_EQ(folder.LinkNew(&file, "TAKEN.ALR"), platform::kNameTaken);
    EXPECT_EQ(dir.Read("TAKEN.ALR"), "another writer's\n");
    ASSERT_EQ(folder.LinkNew(&file, "FIRST.ALR"), 0);
    folder.Unname(&file, "FIRST.ALR");
    EXPECT_FALSE(dir.Exists("FIRST.ALR"));
    ASSERT_EQ(folder.LinkNew(&file, "SECOND.ALR"), 0);
    folder.Close(&file);
    EXPECT_EQ(Others(dir, {"TAKEN.ALR", "SECOND.ALR"}), std::vector<std::string>{})
        << "a temporary file is left";
    EXPECT_EQ(dir.Read("SECOND.ALR"), testsupport::TextModeBytes("event\n"));
    EXPECT_EQ(folder.Sync(), 0);
  }
}

// Names that another writer holds (a second machine on a shared folder
// whose process has the same id, or names planted on purpose) at every name
// a write tries: it gives up, names no temporary file, and every file that
// stood there is still there as it was, since the caller removes the name
// it is given.
TEST(Folder, AWriteThatFindsEveryNameTakenGivesUpAndTouchesNoneOfThem) {
  CNamedTemps force(true);
  CScratchDir dir;
  platform::CFolder folder(dir.path().c_str());
  ASSERT_EQ(folder.Error(), 0);
  platform::CNewFile first;
  ASSERT_EQ(folder.WriteNew("x", 1, &first), 0);
  const std::string temp = first.temp;
  folder.Close(&first);
  // ".tmp-<process>-<count>": the next writes count on from here.
  long process = 0;
  unsigned count = 0;
  ASSERT_EQ(std::sscanf(temp.c_str(), ".tmp-%ld-%u", &process, &count), 2) << temp;
  std::vector<std::string> planted;
  for (unsigned n = count + 1; n <= count + 200; ++n) {
    planted.push_back(".tmp-" + std::to_string(process) + "-" + std::to_string(n));
    dir.Write(planted.back(), "another writer's\n");
  }

  platform::CNewFile next;
  std::snprintf(next.temp, sizeof next.temp, "unchanged");
  EXPECT_NE(folder.WriteNew("y", 1, &next), 0);
  EXPECT_STREQ(next.temp, "") << "a failed write names no file of its own";
  folder.Close(&next);
  for (const std::string& name : planted) {
    ASSERT_TRUE(dir.Exists(name)) << name;
    EXPECT_EQ(dir.Read(name), "another writer's\n") << name;
  }
}

}  // namespace
