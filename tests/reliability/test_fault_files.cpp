// Broken folders and settings files: the LOG folder missing, not writable or
// on a full file system, the Windows directory not writable, and a settings
// file that cannot be read, is a directory, is garbage, is huge or holds
// absurd numbers. The host keeps running, every frame gets its ACK, and what
// could be written was written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "tests/reliability/fault_fixture.h"

namespace {

using reliability::AlarmFrame;
using reliability::CFaultHost;
using reliability::CHostSetup;
using reliability::ParseAlr;
using reliability::WaitUntil;
using testsupport::Layout1Frame;
using testsupport::ScratchDir;

constexpr uid_t kNobody = 65534;

// Runs the host as an unprivileged user (root is not bound by permissions):
// the scratch folder and its files become that user's, the pty is opened to
// everyone. `keepRoot` names files that stay root's (what must be refused).
void AsNobody(CHostSetup* setup, std::vector<std::string> keepRoot = {},
              std::function<void(CFaultHost&)> more = {}) {
  setup->prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  setup->prepare = [keepRoot, more](CFaultHost& h) {
    if (more) more(h);
    chmod(h.panel->slave().c_str(), 0666);
    ASSERT_EQ(lchown(h.dir.path().c_str(), kNobody, kNobody), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(h.dir.path())) {
      std::string rel = e.path().lexically_relative(h.dir.path()).string();
      if (std::find(keepRoot.begin(), keepRoot.end(), rel) != keepRoot.end()) continue;
      ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << rel;
    }
  };
}

// Sends `count` alarm frames, each waiting for its ACK, and then waits for
// their batch calls.
void SendAlarms(CFaultHost& run, int count, const std::string& frame = AlarmFrame("Melder 12")) {
  size_t calls = run.Calls().size();
  for (int i = 0; i < count; ++i) ASSERT_TRUE(run.Exchange(frame)) << "frame " << i << " no ACK";
  ASSERT_TRUE(run.WaitCalls(calls + static_cast<size_t>(count))) << run.host->Output();
}

// The first argument of each batch call: the alarm key.
std::vector<std::string> Keys(const CFaultHost& run) {
  std::vector<std::string> keys;
  for (const std::string& call : run.Calls()) keys.push_back(call.substr(0, call.find('|')));
  return keys;
}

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
  for (const std::string& call : run.Calls())
    EXPECT_EQ(call.find("8000|./LOG/"), 0u) << call;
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
  setup.settings =
      "[Config]\nEnqIntervalSec=1\nWriteDebugToLog=1\n[WatchDog]\nWatchDogActive=0\n";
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

// ---- The settings file ----------------------------------------------------

std::string EveryKey(const std::string& value) {
  std::string text;
  std::string section;
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i) {
    const frame::CIntKey& k = frame::kIntKeys[i];
    if (section != k.section) {
      section = k.section;
      text += "[" + section + "]\n";
    }
    text += std::string(k.key) + "=" + value + "\n";
  }
  return text;
}

TEST(SettingsFaults, UnusableFileRunsOnBuiltInDefaults) {
  // Every number 0: one ENQ at start, a poll ENQ on every pass, no
  // suppression and ProtocolTyp 0 (nothing decoded, key 0).
  struct Case {
    const char* legend;
    bool asNobody;
    std::function<void(CFaultHost&)> prepare;
  } cases[] = {
      {"a directory in its place", false,
       [](CFaultHost& h) {
         unlink(h.dir.File("ORVALDIX.INI").c_str());
         h.dir.MakeDir("ORVALDIX.INI");
       }},
      {"a file the host's user may not read", true,
       [](CFaultHost& h) { chmod(h.dir.File("ORVALDIX.INI").c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    CHostSetup setup;
    setup.settings = "[Config]\nDefaultAlarmKey=1234\n";
    if (c.asNobody)
      AsNobody(&setup, {"ORVALDIX.INI"}, c.prepare);
    else
      setup.prepare = c.prepare;
    CFaultHost run(setup);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    EXPECT_EQ(run.LinesWith("cannot use settings file"), 1) << run.host->Output();
    SendAlarms(run, 3);
    EXPECT_EQ(Keys(run), (std::vector<std::string>{"0", "0", "0"}));
    EXPECT_GE(run.panel->Count(0x05), 2u) << "polls on every pass";
    EXPECT_EQ(run.EventFiles(".ALR").size(), 3u);
    EXPECT_TRUE(run.Alive());
    if (c.asNobody) {
      EXPECT_EQ(run.dir.Read("ORVALDIX.INI"), "[Config]\nDefaultAlarmKey=1234\n");
    }
  }
}

TEST(SettingsFaults, GarbageFileKeepsItsBytesAndGetsTheDefaults) {
  std::mt19937 random(7);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(random() % 255 + 1);  // no NUL
  CHostSetup setup;
  setup.settings = garbage;
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
  SendAlarms(run, 2);
  EXPECT_EQ(Keys(run), (std::vector<std::string>{"8000", "8000"}));
  std::string after = run.dir.Read("ORVALDIX.INI");
  EXPECT_EQ(after.compare(0, garbage.size(), garbage), 0) << "the garbage is kept as it was";
  EXPECT_NE(after.find("\n[WatchDog]\nWatchDogActive=1"), std::string::npos);
  EXPECT_TRUE(run.Alive());
}

TEST(SettingsFaults, HugeFileIsReadAndKept) {
  // 10 MiB of comments and then the settings.
  std::string huge;
  const std::string comment = "; a comment line of the kind that makes a file grow unnoticed\n";
  while (huge.size() < (10u << 20)) huge += comment;
  huge += "[Config]\nDefaultAlarmKey=4321\nEnqIntervalSec=1\n[WatchDog]\nWatchDogActive=0\n";
  CHostSetup setup;
  setup.settings = huge;
  CFaultHost run(setup);
  ASSERT_TRUE(run.WaitLinkUp(120000)) << run.host->Output();
  SendAlarms(run, 2);
  EXPECT_EQ(Keys(run), (std::vector<std::string>{"4321", "4321"}));
  std::string after = run.dir.Read("ORVALDIX.INI");
  EXPECT_EQ(after.compare(0, huge.size() - 80, huge, 0, huge.size() - 80), 0);
  EXPECT_NE(after.find("[Offset]\nAddOffsetForEventType=0"), std::string::npos);
  EXPECT_TRUE(run.Alive());
}

TEST(SettingsFaults, AbsurdNumbersEverywhere) {
  struct Case {
    const char* legend;
    const char* value;
  } cases[] = {
      {"the largest 32-bit number", "2147483647"},
      {"the smallest 32-bit number", "-2147483648"},
      {"minus one", "-1"},
      {"past the 32-bit range", "99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    CHostSetup setup;
    // A kjarun.cmd that records its calls: the watchdog may well raise its
    // alarm with such numbers.
    setup.settings = EveryKey(c.value);
    setup.prepare = [](CFaultHost& h) {
      h.dir.Write("kjarun.cmd", "#!/bin/sh\necho \"$1\" >> kjarun.txt\n", 0755);
    };
    CFaultHost run(setup);
    ASSERT_TRUE(run.WaitLinkUp()) << run.host->Output();
    // Every switch is on, so only byte 11 = 1 gets an event through.
    std::string frame = Layout1Frame(0x01, 0x12, "Melder 12", "Halle 3", "OG Nord", 1);
    SendAlarms(run, 3, frame);
    // A placing setting that leaves the telegram is named, with what is used.
    EXPECT_GE(run.LinesWith("Setting Len1="), 1) << run.host->Output();
    usleep(1500000);  // a watchdog tick or more with these numbers
    EXPECT_TRUE(run.Alive()) << run.host->Output();
    SendAlarms(run, 1, frame);
    EXPECT_EQ(run.Calls().size(), 4u);
  }
}

}  // namespace
