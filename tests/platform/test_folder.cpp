// SPDX-License-Identifier: Apache-2.0
// The event folder's temporary files: a name of each write's own, and on a
// failure nothing of anyone else's touched.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/support.h"

namespace {

using testsupport::CScratchDir;

// Names that another writer holds (a second machine on a shared folder
// whose process has the same id, or names planted on purpose) at every name
// a write tries: it gives up, names no temporary file, and every file that
// stood there is still there as it was, since the caller removes the name
// it is given.
TEST(Folder, AWriteThatFindsEveryNameTakenGivesUpAndTouchesNoneOfThem) {
  CScratchDir dir;
  platform::CFolder folder(dir.path().c_str());
  ASSERT_EQ(folder.Error(), 0);
  char temp[platform::kTempNameSize] = {};
  ASSERT_EQ(folder.WriteTemp("x", 1, temp), 0);
  folder.Remove(temp);
  // ".tmp-<process>-<count>": the next writes count on from here.
  long process = 0;
  unsigned count = 0;
  ASSERT_EQ(std::sscanf(temp, ".tmp-%ld-%u", &process, &count), 2) << temp;
  std::vector<std::string> planted;
  for (unsigned n = count + 1; n <= count + 200; ++n) {
    planted.push_back(".tmp-" + std::to_string(process) + "-" + std::to_string(n));
    dir.Write(planted.back(), "another writer's\n");
  }

  char next[platform::kTempNameSize] = "unchanged";
  EXPECT_NE(folder.WriteTemp("y", 1, next), 0);
  EXPECT_STREQ(next, "") << "a failed write names no file of its own";
  for (const std::string& name : planted) {
    ASSERT_TRUE(dir.Exists(name)) << name;
    EXPECT_EQ(dir.Read(name), "another writer's\n") << name;
  }
}

}  // namespace
