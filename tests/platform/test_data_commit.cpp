// SPDX-License-Identifier: Apache-2.0
// Where an event file's data may wait for the folder's sync (one journal
// commit for data and names) and where it must be synced before its name:
// real file systems, each mounted as a site may have it. The first way is
// sound only where the file system's journal commit writes the data out
// before the commit record that holds the name; a wrong "yes" could leave a
// named file without its data after a power cut, so every way of mounting
// that breaks that order is a row here. The rows take turns on the same
// loop devices, so a choice kept for a device and not for its file system
// would show too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/posix/file_posix.h"
#include "tests/support/loop_mount.h"

namespace {

TEST(DataCommit, OnlyAJournalThatCommitsDataBeforeNamesTakesBoth) {
  struct Case {
    const char* legend;
    const char* features;  // mkfs.ext4 -O
    const char* options;   // mount -o
    bool withNames;
  } cases[] = {
      {"ext4 as made by default: journaled, data=ordered", "", "", true},
      {"data=journal: the data is in the journal itself", "", "data=journal", true},
      {"no journal: nothing orders data and names", "^has_journal", "", false},
      {"data=writeback: names may commit before the data", "", "data=writeback", false},
      {"nobarrier: no flush before the commit record", "", "nobarrier", false},
      {"journal_async_commit: the commit record goes without a flush", "",
       "data=journal,journal_async_commit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    testsupport::CLoopMount mount(c.features, c.options);
    if (!mount.Error().empty()) {
      // A kernel may refuse a combination; the rows it takes still count.
      std::printf("[ SKIPPED ROW ] %s: %s\n", c.legend, mount.Error().c_str());
      continue;
    }
    EXPECT_EQ(platform::DataCommitsWithNames(mount.path().c_str()), c.withNames);
  }
}

TEST(DataCommit, ElsewhereTheDataIsSyncedBeforeItsName) {
  struct Case {
    const char* legend;
    std::string folder;
  } cases[] = {
      {"tmpfs", "/dev/shm"},
      {"a folder that is not there", "/dev/shm/no-such-folder-of-orvaldix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_FALSE(platform::DataCommitsWithNames(c.folder.c_str()));
  }
}

}  // namespace
