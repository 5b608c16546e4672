// SPDX-License-Identifier: Apache-2.0
// Broken folders: the LOG folder missing, not writable or on a full file
// system, and the Windows directory not writable. The host keeps running,
// every frame gets its ACK, and what could be written was written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "tests/reliability/file_faults.h"

namespace {

using reliability::AlarmFrame;
using reliability::AsNobody;
using reliability::CFaultHost;
using reliability::CHostSetup;
using reliability::Keys;
using reliability::ParseAlr;
using reliability::SendAlarms;
using reliability::WaitUntil;
using testsupport::Layout1Frame;
using testsupport::ScratchDir;

// ---- The LOG folder -------------------------------------------------------

// In INI mode the message files (kjamsg.ini) do not depend on LOG/.
constexpr char kIniMode[] =
    "[Config]\nEnqIntervalSec=1\nWriteMsgToIni=1\n[WatchDog]\nWatchDogActive=0\n";

// How many of the host's lines say that an event's .ALR could not be
// written for `reason`: "cannot write ./LOG/<hex>.ALR: <reason> (key 8000)".
int WriteFailures(CFaultHost& run, const std::string& reason) {
  const std::string head = "cannot write ./LOG/";
  const std::string tail = ".ALR: " + reason + " (key 8000)";
  int n = 0;
  for (const std::string& line : run.host->Lines()) {
    size_t at = line.find(head);
    if (at == std::string::npos) continue;
    std::string said = line.substr(at + head.size());
    if (said.size() == 8 + tail.size() && said.compare(8, std::string::npos, tail) == 0 &&
        said.find_first_not_of("0123456789ABCDEF") == 8)
      ++n;
  }
  return n;
}

void ExpectNoEventFilesButTheRest(CFaultHost& run, const std::string& reason) {
  SendAlarms(run, 3);
  // One line for each event whose file could not be written.
  EXPECT_TRUE(WaitUntil([&] { return WriteFailures(run, reason) >= 3; }, 60000))
      << run.host->Output();
  EXPECT_EQ(run.LinesWith("cannot write"), 3) << run.host->Output();
  EXPECT_TRUE(run.EventFiles(".ALR").empty());
  // The batch file got each event, the path of the file that could not be
  // written included; the message file holds the text.
  ASSERT_EQ(run.Calls().size(), 3u);
  for (const std::string& call : run.Calls()) EXPECT_EQ(call.find("8000|./LOG/"), 0u) << call;
  EXPECT_NE(run.dir.Read("kjamsg.ini").find("8000=\"Melder 12Halle 3OG Nord\""), std::string::npos)
      << run.dir.Read("kjamsg.ini");
  EXPECT_GE(run.host->WaitForLine("Alr:8000 Msg:Melder 12/Halle 3/OG Nord", 60000), 0);
  EXPECT_TRUE(run.Alive());
}

// A LOG folder missing at start is made, and that is said once; the events
// are then written there as always.
TEST(FolderFaults, LogFolderMissingAtStartIsMade) {
  CHostSetup setup;
  setup.settings = kIniMode;
  setup.makeLog = false;
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  EXPECT_EQ(run.LinesWith("made the missing folder " + run.dir.File("LOG")), 1)
      << run.host->Output();
  EXPECT_EQ(run.LinesWith("no LOG folder"), 0) << run.host->Output();
  struct stat st {};
  EXPECT_TRUE(stat(run.dir.File("LOG").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  SendAlarms(run, 3);
  EXPECT_EQ(run.EventFiles(".ALR").size(), 3u);
  EXPECT_EQ(run.LinesWith("cannot write"), 0) << run.host->Output();
}

TEST(FolderFaults, LogIsAFile) {
  CHostSetup setup;
  setup.settings = kIniMode;
  setup.makeLog = false;
  setup.prepare = [](CFaultHost& h) { h.dir.Write("LOG", "not a folder\n"); };
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  // Left alone at start, and said.
  EXPECT_EQ(run.LinesWith("cannot be made: File exists (a file of that name stands in its place)"),
            1)
      << run.host->Output();
  ExpectNoEventFilesButTheRest(run, "Not a directory");
  EXPECT_EQ(run.dir.Read("LOG"), "not a folder\n");
}

TEST(FolderFaults, LogFolderNotWritable) {
  CHostSetup setup;
  setup.settings = kIniMode;
  AsNobody(&setup, {"LOG"});
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  ExpectNoEventFilesButTheRest(run, "Permission denied");
}

// A small memory file system mounted on LOG/ for the life of the object.
class CSmallFileSystem {
 public:
  explicit CSmallFileSystem(const std::string& at) : at_(at) {
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
    error_ = errno;
  }
  ~CSmallFileSystem() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const char* error() const { return std::strerror(error_); }

  // Fills it to the last byte.
  void Fill() {
    FILE* f = std::fopen((at_ + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    for (int n = 1; n > 0;) {  // the last partial block too
      FILE* g = std::fopen((at_ + "/filler").c_str(), "a");
      n = g != nullptr && std::fputc('x', g) != EOF && std::fflush(g) == 0 ? 1 : 0;
      if (g != nullptr) std::fclose(g);
    }
  }
  void Free() { unlink((at_ + "/filler").c_str()); }

 private:
  std::string at_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(FolderFaults, LogFolderOnAFullFileSystem) {
  CHostSetup setup;
  setup.settings = "[Config]\nEnqIntervalSec=1\nWriteDebugToLog=1\n[WatchDog]\nWatchDogActive=0\n";
  CFaultHost run(setup);
  CSmallFileSystem fs(run.dir.File("LOG"));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  ASSERT_TRUE(run.panel->WaitQuiet(300, 60000));
  fs.Fill();

  SendAlarms(run, 3);
  // No event file stands there half-written: each is whole, or absent.
  for (const std::string& name : run.EventFiles(".ALR")) {
    int key = 0;
    std::string text;
    EXPECT_TRUE(ParseAlr(run.dir.Read("LOG/" + name), &key, &text))
        << name << " is torn: [" << run.dir.Read("LOG/" + name) << "]";
  }
  for (const std::string& name : run.EventFiles(".MSG"))
    EXPECT_NE(run.dir.Read("LOG/" + name).find("[Messages]\n"), std::string::npos)
        << name << " is torn";
  EXPECT_EQ(run.Calls().size(), 3u) << "the batch file is started all the same";
  // Each event says which files, why and its key (file mode: both files).
  EXPECT_TRUE(WaitUntil(
      [&] { return run.LinesWith(".MSG: No space left on device (key 8000)") >= 3; }, 60000))
      << run.Tail();
  EXPECT_EQ(run.LinesWith("cannot write ./LOG/"), 3) << run.Tail();
  EXPECT_TRUE(run.Alive());

  // Space again: the next events are written whole.
  fs.Free();
  size_t before = run.EventFiles(".ALR").size();
  SendAlarms(run, 2);
  EXPECT_EQ(run.EventFiles(".ALR").size(), before + 2);
  for (const std::string& name : run.EventFiles(".ALR")) {
    int key = 0;
    std::string text;
    EXPECT_TRUE(ParseAlr(run.dir.Read("LOG/" + name), &key, &text)) << name;
  }
}

// ---- Entries planted in the log folder -------------------------------------

struct PlantCase {
  const char* legend;
  mode_t kind;                     // S_IFIFO, S_IFLNK (to a file outside) or S_IFDIR
  std::vector<std::string> names;  // in LOG/; "@day" is the day log, "@N" now+N
};

TEST(FolderFaults, NothingPlantedInTheLogFolderBlocksTheLinkOrIsWrittenThrough) {
  const PlantCase cases[] = {
      {"a FIFO at the old temporary names", S_IFIFO, {"ORVALDIX.ALR.tmp", "ORVALDIX.MSG.tmp"}},
      {"links at the old temporary names", S_IFLNK, {"ORVALDIX.ALR.tmp", "ORVALDIX.MSG.tmp"}},
      {"folders at the old temporary names", S_IFDIR, {"ORVALDIX.ALR.tmp", "ORVALDIX.MSG.tmp"}},
      {"a link at the day log", S_IFLNK, {"@day"}},
      {"a FIFO at the day log", S_IFIFO, {"@day"}},
      {"a folder at the day log", S_IFDIR, {"@day"}},
      {"FIFOs at the next event names", S_IFIFO, {"@0.ALR", "@1.MSG", "@2.ALR", "@3.MSG"}},
      {"links at the next event names", S_IFLNK, {"@0.MSG", "@1.ALR", "@2.MSG", "@3.ALR"}},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.legend);
    CHostSetup setup;
    setup.prepare = [&c](CFaultHost& h) {
      h.dir.Write("outside", "kept\n");
      std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      for (const std::string& name : c.names) {
        std::string path;
        if (name == "@day") {
          char day[64];
          std::snprintf(day, sizeof day, "LOG/ORVALDIX_%02d%02d.LOG", local.tm_mday,
                        local.tm_mon + 1);
          path = h.dir.File(day);
        } else if (name[0] == '@') {
          char hex[16];
          std::snprintf(hex, sizeof hex, "%08X",
                        static_cast<uint32_t>(now) + static_cast<uint32_t>(name[1] - '0'));
          path = h.dir.File("LOG/" + std::string(hex) + name.substr(2));
        } else {
          path = h.dir.File("LOG/" + name);
        }
        int made = c.kind == S_IFIFO   ? mkfifo(path.c_str(), 0666)
                   : c.kind == S_IFLNK ? symlink(h.dir.File("outside").c_str(), path.c_str())
                                       : mkdir(path.c_str(), 0755);
        ASSERT_EQ(made, 0) << path;
      }
    };
    CFaultHost run(setup);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    SendAlarms(run, 3);
    EXPECT_EQ(run.dir.Read("outside"), "kept\n") << "written through a link";
    // Every event has both its files under one name, whole.
    size_t whole = 0;
    for (const std::string& name : run.EventFiles(".ALR")) {
      int key = 0;
      std::string text;
      std::string hex = name.substr(0, 8);
      if (!std::filesystem::is_regular_file(
              std::filesystem::symlink_status(run.dir.File("LOG/" + name))))
        continue;  // planted
      EXPECT_TRUE(ParseAlr(run.dir.Read("LOG/" + name), &key, &text)) << name;
      EXPECT_NE(run.dir.Read("LOG/" + hex + ".MSG").find("[Messages]\n"), std::string::npos) << hex;
      ++whole;
    }
    EXPECT_EQ(whole, 3u);
    for (const std::string& call : run.Calls()) {
      std::string path = call.substr(5, call.find('|', 5) - 5);
      EXPECT_NE(run.dir.Read(path.substr(2)).find("Melder 12"), std::string::npos) << call;
    }
    EXPECT_EQ(run.LinesWith("cannot write"), 0) << run.Tail();
    EXPECT_TRUE(run.Alive());
  }
}

// Only a lower-case log/ folder: the files go there and the batch file gets
// their path as spelt on disk, so that its $2 opens.
TEST(FolderFaults, ALowerCaseLogFolderIsWhatTheBatchFileGets) {
  CHostSetup setup;
  setup.makeLog = false;
  setup.prepare = [](CFaultHost& h) { h.dir.MakeDir("log"); };
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  SendAlarms(run, 2);
  ASSERT_EQ(run.Calls().size(), 2u);
  for (const std::string& call : run.Calls()) {
    ASSERT_EQ(call.find("8000|./log/"), 0u) << call;
    std::string path = call.substr(5, call.find('|', 5) - 5);
    EXPECT_NE(run.dir.Read(path.substr(2)).find("[Messages]"), std::string::npos)
        << path << " does not open";
  }
  EXPECT_FALSE(run.dir.Exists("LOG"));
}

// ---- The Windows directory ------------------------------------------------

TEST(FolderFaults, WindowsDirectoryNotWritable) {
  struct Case {
    const char* legend;
    bool asNobody;  // a folder of root's; else a file in the folder's place
  } cases[] = {{"a folder the host's user cannot write", true},
               {"a file in the folder's place", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    ScratchDir windows;
    windows.MakeDir("win");
    const std::string where = windows.File("win");
    chmod(windows.path().c_str(), 0755);
    CHostSetup setup;
    setup.settings = kIniMode;
    setup.extraArgs = {"--windows-dir", where};
    if (c.asNobody) AsNobody(&setup);
    CFaultHost run(setup);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    if (!c.asNobody) {
      // The host checks the folder at start; it goes away while it runs.
      ASSERT_EQ(rmdir(where.c_str()), 0);
      windows.Write("win", "x");
    }
    SendAlarms(run, 2);
    // The event files and the batch calls do not depend on it.
    EXPECT_EQ(run.EventFiles(".ALR").size(), 2u);
    EXPECT_EQ(run.Calls().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(where + "/kjamsg.ini"));
    EXPECT_TRUE(run.Alive());
  }
}

}  // namespace
