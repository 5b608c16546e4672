// Broken folders: the LOG folder missing, not writable or on a full file
// system, and the Windows directory not writable. The host keeps running,
// every frame gets its ACK, and what could be written was written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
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

void ExpectNoEventFilesButTheRest(CFaultHost& run) {
  SendAlarms(run, 3);
  EXPECT_TRUE(run.EventFiles(".ALR").empty());
  // The batch file got each event, the path of the file that could not be
  // written included; the message file holds the text.
  ASSERT_EQ(run.Calls().size(), 3u);
  for (const std::string& call : run.Calls()) EXPECT_EQ(call.find("8000|./LOG/"), 0u) << call;
  EXPECT_NE(run.dir.Read("kjamsg.ini").find("8000=\"Melder 12Halle 3OG Nord\""), std::string::npos)
      << run.dir.Read("kjamsg.ini");
  EXPECT_GE(run.host->WaitForLine("Alr:8000 Msg:Melder 12/Halle 3/OG Nord", 3000), 0);
  EXPECT_TRUE(run.Alive());
}

TEST(FolderFaults, LogFolderMissing) {
  CHostSetup setup;
  setup.settings = kIniMode;
  setup.makeLog = false;
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  EXPECT_EQ(run.LinesWith("no LOG folder"), 1) << run.host->Output();
  ExpectNoEventFilesButTheRest(run);

  // Made while the host runs: the next event is written there.
  run.dir.MakeDir("LOG");
  SendAlarms(run, 1);
  EXPECT_EQ(run.EventFiles(".ALR").size(), 1u);
}

TEST(FolderFaults, LogIsAFile) {
  CHostSetup setup;
  setup.settings = kIniMode;
  setup.makeLog = false;
  setup.prepare = [](CFaultHost& h) { h.dir.Write("LOG", "not a folder\n"); };
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  ExpectNoEventFilesButTheRest(run);
  EXPECT_EQ(run.dir.Read("LOG"), "not a folder\n");
}

TEST(FolderFaults, LogFolderNotWritable) {
  CHostSetup setup;
  setup.settings = kIniMode;
  AsNobody(&setup, {"LOG"});
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  ExpectNoEventFilesButTheRest(run);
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
  ASSERT_TRUE(run.panel->WaitQuiet(300, 5000));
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
  EXPECT_EQ(run.Calls().size(), 3u);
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
