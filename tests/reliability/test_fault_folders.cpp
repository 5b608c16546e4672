// SPDX-License-Identifier: Apache-2.0
// Broken folders: the LOG folder missing, not writable or on a full file
// system, and the Windows directory not writable. The host keeps running; a
// frame whose event cannot be stored gets no ACK until the fault is mended
// and the panel sends it again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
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
using testsupport::CScratchDir;
using testsupport::Layout1Frame;

// ---- The LOG folder -------------------------------------------------------

// In INI mode the message files (kjamsg.ini) do not depend on LOG/.
constexpr char kIniMode[] =
    "[Config]\nEnqIntervalSec=1\nWriteMsgToIni=1\n[WatchDog]\nWatchDogActive=0\n";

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

// LOG/ bound read-only onto itself for the life of the object (binds root too).
class CReadOnlyBind {
 public:
  explicit CReadOnlyBind(const std::string& at) : at_(at) {
    bound_ = mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    ro_ = bound_ &&
          mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~CReadOnlyBind() { Undo(); }
  bool ok() const { return ro_; }
  void Undo() {
    if (bound_) umount2(at_.c_str(), MNT_DETACH);
    bound_ = ro_ = false;
  }

 private:
  std::string at_;
  bool bound_ = false;
  bool ro_ = false;
};

// What the host shows for each alarm frame that reached its output.
constexpr char kShown[] = "Alr:8000 Msg:Melder 12/Halle 3/OG Nord";

// The panel sends its frame, the host cannot store it (the case's fault):
// no ACK, one "not acknowledged" line for three tries, no batch call, no
// event file; the fault mended, the frame sent again is stored, handed on
// and acknowledged, and that is said. A refused frame's ACK would come
// before the resend's on the line, so the count of ACKs at the end shows
// that none came.
struct CRefusalCase {
  const char* legend;
  std::string settings;
  const char* reason;
  std::function<void(CFaultHost&)> before;  // before the host starts
  std::function<void(CFaultHost&)> fault;   // once the link is up; may skip
  std::function<void(CFaultHost&)> mend;
};

void ExpectRefusedUntilMended(const CRefusalCase& c, CHostSetup setup) {
  SCOPED_TRACE(c.legend);
  setup.settings = c.settings;
  if (c.before) {
    auto more = setup.prepare;
    setup.prepare = [&c, more](CFaultHost& h) {
      if (more) more(h);
      c.before(h);
    };
  }
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  ASSERT_TRUE(run.panel->WaitQuiet(300, 60000));
  if (c.fault) c.fault(run);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const size_t acks = run.panel->Count(reliability::kAck);
  const int shown = run.LinesWith(kShown);
  for (int i = 1; i <= 3; ++i) {
    run.panel->Write(AlarmFrame("Melder 12"));
    EXPECT_TRUE(WaitUntil([&] { return run.LinesWith(kShown) >= shown + i; }, 60000)) << run.Tail();
  }
  EXPECT_TRUE(
      WaitUntil([&] { return run.LinesWith("not acknowledged: cannot write") >= 1; }, 60000))
      << run.Tail();
  EXPECT_TRUE(run.EventFiles(".ALR").empty());
  EXPECT_TRUE(run.EventFiles(".MSG").empty());
  // The host counts what the module's one line says: the other two are
  // told when the trouble is over.
  EXPECT_EQ(testsupport::StatusCount(run.dir, "frames_not_stored"), 1);

  c.mend(run);
  EXPECT_TRUE(run.Exchange(AlarmFrame("Melder 12"), 60000)) << "the resend is acknowledged";
  const char* again = "events are stored and acknowledged again, after 3 not acknowledged";
  EXPECT_TRUE(WaitUntil([&] { return run.LinesWith(again) == 1; }, 60000)) << run.Tail();
  EXPECT_TRUE(
      WaitUntil([&] { return testsupport::StatusCount(run.dir, "frames_not_stored") == 3; }, 60000))
      << testsupport::StatusCount(run.dir, "frames_not_stored");
  ASSERT_TRUE(run.WaitCalls(1)) << run.Tail();
  EXPECT_EQ(run.panel->Count(reliability::kAck), acks + 1) << "an ACK for the stored resend alone";
  EXPECT_EQ(run.Calls().size(), 1u) << "no batch call for a refused frame";
  EXPECT_EQ(run.EventFiles(".ALR").size(), 1u);
  EXPECT_EQ(run.LinesWith("not acknowledged: cannot write"), 1) << run.Tail();
  EXPECT_EQ(
      run.LinesWith(std::string(": ") + c.reason + " (key 8000); the panel will send it again"), 1)
      << run.Tail();
  EXPECT_TRUE(run.Alive());
}

constexpr char kFileMode[] =
    "[Config]\nEnqIntervalSec=1\nWriteDebugToLog=1\n[WatchDog]\nWatchDogActive=0\n";

TEST(FolderFaults, AFrameWhoseEventCannotBeStoredIsNotAcknowledgedUntilTheFaultIsMended) {
  CSmallFileSystem* fs = nullptr;
  CReadOnlyBind* ro = nullptr;
  const CRefusalCase cases[] = {
      // A start leaves the file alone and says so; the event that finds
      // the folder missing once the file is gone makes it.
      {"a file in LOG's place, INI mode", kIniMode, "Not a directory",
       [](CFaultHost& h) {
         std::filesystem::remove_all(h.dir.File("LOG"));
         h.dir.Write("LOG", "not a folder\n");
       },
       [](CFaultHost& h) {
         EXPECT_EQ(h.LinesWith("cannot be made: File exists (a file of that name stands in its "
                               "place)"),
                   1)
             << h.host->Output();
       },
       [](CFaultHost& h) { std::remove(h.dir.File("LOG").c_str()); }},
      {"LOG read-only (a read-only bind mount), INI mode",
       kIniMode,
       "Read-only file system",
       {},
       [&ro](CFaultHost& h) {
         ro = new CReadOnlyBind(h.dir.File("LOG"));
         if (!ro->ok()) GTEST_SKIP() << "cannot bind-mount LOG read-only here";
       },
       [&ro](CFaultHost&) { ro->Undo(); }},
      {"LOG on a full file system, file mode",
       kFileMode,
       "No space left on device",
       {},
       [&fs](CFaultHost& h) {
         fs = new CSmallFileSystem(h.dir.File("LOG"));
         if (!fs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs->error();
         fs->Fill();
       },
       [&fs](CFaultHost&) { fs->Free(); }},
  };
  for (const CRefusalCase& c : cases) {
    ExpectRefusedUntilMended(c, CHostSetup{});
    delete fs;
    fs = nullptr;
    delete ro;
    ro = nullptr;
  }
}

TEST(FolderFaults, LogFolderNotWritable) {
  CHostSetup setup;
  AsNobody(&setup, {"LOG"});
  CRefusalCase c{"LOG is root's, the host runs as nobody",
                 kIniMode,
                 "Permission denied",
                 {},
                 {},
                 [](CFaultHost& h) { chmod(h.dir.File("LOG").c_str(), 0777); }};
  ExpectRefusedUntilMended(c, setup);
}

// The real host and panel-sim, which resends as a panel does: while LOG is
// full every try of the first frame is refused (no ACK, no batch call);
// once space is freed its next resend is stored and acknowledged, the
// frames after it too, and nothing is lost or doubled.
TEST(FolderFaults, APanelsResendsOnAFullDiskAreStoredOnceSpaceIsFreed) {
  CScratchDir side;
  const std::string link = side.File("line");
  side.Write("alarms.txt", "1 alarm 1 Melder 1\n1 alarm 2 Melder 2\n1 alarm 3 Melder 3\n");
  std::unique_ptr<CSmallFileSystem> fs;
  CHostSetup setup;
  setup.settings = kFileMode;
  setup.device = link;
  setup.prepare = [&fs](CFaultHost& h) {
    fs = std::make_unique<CSmallFileSystem>(h.dir.File("LOG"));
    if (fs->mounted()) fs->Fill();
  };
  testsupport::CChild sim({testsupport::PanelSimPath(), "--pty", link, "--script",
                           side.File("alarms.txt"), "--enq-every", "0", "--ack-timeout", "500",
                           "--resends", "1000"});
  ASSERT_GE(sim.WaitForLine("linked at", 60000), 0) << sim.Output();
  CFaultHost run(setup);
  if (!fs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs->error();
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();

  // Three tries of the first frame refused.
  EXPECT_TRUE(WaitUntil([&] { return run.LinesWith("Msg:Melder 1") >= 3; }, 60000))
      << run.Tail() << sim.Output();
  EXPECT_EQ(run.Calls().size(), 0u);
  EXPECT_TRUE(run.EventFiles(".ALR").empty());
  EXPECT_EQ(run.LinesWith("not acknowledged: cannot write ./LOG/"), 1) << run.Tail();
  fs->Free();

  EXPECT_EQ(sim.Wait(60000), 0) << sim.Output();
  const std::string out = sim.Output();
  EXPECT_NE(out.find("summary: 3 frames sent, 3 ACKs received, "), std::string::npos) << out;
  EXPECT_NE(out.find(" resends, 0 never acknowledged"), std::string::npos) << out;
  ASSERT_TRUE(run.WaitCalls(3)) << run.Tail();
  EXPECT_EQ(run.Calls().size(), 3u) << "one call per event, none for a refused try";
  std::vector<std::string> alr = run.EventFiles(".ALR");
  ASSERT_EQ(alr.size(), 3u);
  std::vector<std::string> texts;
  for (const std::string& name : alr) {
    int key = 0;
    std::string text;
    EXPECT_TRUE(ParseAlr(run.dir.Read("LOG/" + name), &key, &text)) << name;
    texts.push_back(text.substr(0, 8));
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Melder 1", "Melder 2", "Melder 3"}));
  EXPECT_EQ(run.LinesWith("events are stored and acknowledged again, after "), 1) << run.Tail();
}

// LOG removed while the host runs: the next event makes it again, says so
// once, and is stored and acknowledged, as are those after it.
TEST(FolderFaults, LogFolderRemovedIsMadeAgain) {
  CHostSetup setup;
  setup.settings = kFileMode;
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  std::filesystem::remove_all(run.dir.File("LOG"));
  SendAlarms(run, 3);
  EXPECT_EQ(run.EventFiles(".ALR").size(), 3u);
  EXPECT_EQ(run.EventFiles(".MSG").size(), 3u);
  EXPECT_TRUE(WaitUntil([&] { return run.LinesWith("made the missing folder ./LOG") >= 1; }, 60000))
      << run.Tail();
  EXPECT_EQ(run.LinesWith("made the missing folder ./LOG for the event files"), 1) << run.Tail();
  EXPECT_EQ(run.LinesWith("not acknowledged"), 0) << run.Tail();
  for (const std::string& call : run.Calls()) EXPECT_EQ(call.find("8000|./LOG/"), 0u) << call;
}

// The day log is no store of events: one that cannot be written (a folder
// in its place) holds no ACK back.
TEST(FolderFaults, ADayLogThatCannotBeWrittenHoldsNoAckBack) {
  CHostSetup setup;
  setup.settings = kFileMode;
  setup.prepare = [](CFaultHost& h) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[64];
    std::snprintf(day, sizeof day, "LOG/ORVALDIX_%02d%02d.LOG", local.tm_mday, local.tm_mon + 1);
    h.dir.MakeDir(day);
  };
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  SendAlarms(run, 2);
  EXPECT_EQ(run.EventFiles(".ALR").size(), 2u);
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
    CScratchDir windows;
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
