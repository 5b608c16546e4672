// SPDX-License-Identifier: Apache-2.0
// CCommPort on a pseudo-terminal pair: the mode text, the port map, raw
// bytes both ways, the read time-out, exclusive use, a device that vanishes
// and comes back, and the host messages of each failure.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/host/zodivev.h"
#include "host/lib/checking.h"
#include "host/lib/port_map.h"
#include "host/lib/port_state.h"
#include "tests/support/nobody.h"
#include "tests/support/support.h"

using testsupport::CPtyPair;
using testsupport::CScratchDir;
using testsupport::NowMs;

namespace {

// Run as an unprivileged user by the permission test: opens the device named
// in the environment through the port map and exits with Open's result, before
// any test runs. The host message goes to stdout, which the parent reads.
const bool kOpenHelper = [] {
  const char* device = std::getenv("ORVALDIX_TEST_OPEN_DEVICE");
  if (device == nullptr) return false;
  zodivev::MapPort("PERM", device);
  char mode[] = "96,N,8,1";
  CCommPort port("PERM", mode);
  int ok = port.Open(0);
  std::fflush(stdout);
  _exit(ok != 0 ? 0 : 1);
}();

// Everything written to stdout (where the host prints its status lines)
// while the object lives goes to a file instead.
class CStdoutCapture {
 public:
  CStdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open(dir_.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~CStdoutCapture() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    // GoogleTest's own failure lines went into the file too: show them.
    if (::testing::Test::HasFailure()) {
      std::string text = dir_.Read("stdout");
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }
  std::string Text() const {
    std::fflush(stdout);
    return dir_.Read("stdout");
  }
  size_t Count(const std::string& part) const {
    std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Polls for `part` to appear, calling `step` meanwhile (e.g. a read that
  // drives the reopening).
  template <typename Step>
  bool WaitFor(const std::string& part, int ms, Step step) const {
    int64_t end = NowMs() + ms;
    while (NowMs() < end) {
      if (Text().find(part) != std::string::npos) return true;
      step();
    }
    return Text().find(part) != std::string::npos;
  }

 private:
  CScratchDir dir_;
  int saved_ = -1;
};

// A port object on a name mapped to `device`; mode text kept alive.
struct CPortOn {
  CPortOn(const std::string& name, const std::string& device, const std::string& modeText)
      : mode(modeText.begin(), modeText.end()) {
    mode.push_back('\0');
    zodivev::MapPort(name, device);
    port = std::make_unique<CCommPort>(name.c_str(), mode.data());
  }
  std::vector<char> mode;
  std::unique_ptr<CCommPort> port;
};

// Reads until `n` bytes came or `ms` passed.
std::string ReadBytes(CCommPort* port, size_t n, int ms) {
  std::string got;
  int64_t end = NowMs() + ms;
  char buf[512];
  while (got.size() < n && NowMs() < end) {
    int want = static_cast<int>(std::min(sizeof buf, n - got.size()));
    int r = port->Read(buf, want, 1);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Open(0) on a thread of its own, for a port that waits for its device.
// When the test ends before Open returned, the port and the thread are left
// to the process's end (an Open cannot be called off).
class COpening {
 public:
  explicit COpening(std::unique_ptr<CCommPort>* port) : port_(port) {
    CCommPort* raw = port->get();
    thread_ = std::thread([raw, result = result_] { result->store(raw->Open(0)); });
  }
  ~COpening() {
    if (result_->load() != -1) {
      thread_.join();
    } else {
      thread_.detach();
      port_->release();
    }
  }
  // Open's result, -1 while it waits.
  int Result() const { return result_->load(); }
  // Waits for Open to return; its result, or -1 after `ms`.
  int Wait(int ms) const {
    int64_t end = NowMs() + ms;
    while (Result() == -1 && NowMs() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Result();
  }

 private:
  std::unique_ptr<CCommPort>* port_;
  std::shared_ptr<std::atomic<int>> result_ = std::make_shared<std::atomic<int>>(-1);
  std::thread thread_;
};

termios SlaveTermios(const std::string& slave) {
  termios t{};
  int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    tcgetattr(fd, &t);
    close(fd);
  }
  return t;
}

// ---- The mode text ---------------------------------------------------------

struct CModeCase {
  const char* legend;
  const char* mode;
  bool opens;
  speed_t speed;          // when it opens
  bool twoStopBits;       // when it opens
  const char* complaint;  // part of the host message when it does not
};

const CModeCase kModeCases[] = {
    {"the default of a missing key: 9600 baud, no parity", "96,N,8,1", true, B9600, false, ""},
    {"even parity in lower case", "96,e,8,1", true, B9600, false, ""},
    {"115200 baud, written as 1152 hundreds", "1152,N,8,1", true, B115200, false, ""},
    {"1200 baud, odd parity, 7 data bits, 2 stop bits", "12,O,7,2", true, B1200, true, ""},
    {"blanks and tabs around every part", " 96 ,\tE , 8 , 1 ", true, B9600, false, ""},
    {"300 baud with 5 data bits", "3,N,5,1", true, B300, false, ""},
    {"empty text", "", false, B0, false, "it is empty"},
    {"only blanks", "   ", false, B0, false, "it is empty"},
    {"three parts", "96,E,8", false, B0, false, "it has 3 parts where 4 are needed"},
    {"five parts", "96,E,8,1,0", false, B0, false, "it has 5 parts where 4 are needed"},
    {"baud rate not a number", "x96,E,8,1", false, B0, false, "baud rate 'x96' is not a number"},
    {"negative baud rate", "-96,E,8,1", false, B0, false, "baud rate '-96' is not a number"},
    {"baud rate missing", ",E,8,1", false, B0, false, "baud rate '' is not a number"},
    {"a speed the system lacks", "97,E,8,1", false, B0, false, "no serial speed of 9700 baud"},
    {"full baud rate instead of hundreds", "9600,N,8,1", false, B0, false,
     "no serial speed of 960000 baud (the baud rate is given in hundreds"},
    {"unknown parity letter", "96,X,8,1", false, B0, false, "parity 'X' is not N, E or O"},
    {"parity spelled out", "96,even,8,1", false, B0, false, "parity 'even' is not N, E or O"},
    {"parity missing", "96,,8,1", false, B0, false, "parity '' is not N, E or O"},
    {"9 data bits", "96,E,9,1", false, B0, false, "data bits '9' are not 5, 6, 7 or 8"},
    {"4 data bits", "96,E,4,1", false, B0, false, "data bits '4' are not 5, 6, 7 or 8"},
    {"3 stop bits", "96,E,8,3", false, B0, false, "stop bits '3' are not 1 or 2"},
    {"1.5 stop bits", "96,E,8,1.5", false, B0, false, "stop bits '1.5' are not 1 or 2"},
};

TEST(CommPortMode, EachTextOpensWithItsSettingsOrIsRefusedWithTheReason) {
  for (const CModeCase& c : kModeCases) {
    SCOPED_TRACE(c.legend);
    CPtyPair line;
    CStdoutCapture out;
    CPortOn p("MODE", line.slavePath(), c.mode);
    int opened = p.port->Open(0);
    std::string text = out.Text();
    if (c.opens) {
      EXPECT_EQ(opened, 1) << text;
      termios t = SlaveTermios(line.slavePath());
      EXPECT_EQ(cfgetospeed(&t), c.speed);
      EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
      EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << "a pty carries 8 data bits";
      EXPECT_NE(t.c_cflag & CLOCAL, 0u);
      EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
      EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "raw mode";
    } else {
      EXPECT_EQ(opened, 0);
      EXPECT_NE(text.find("mode '" + std::string(c.mode) + "' of Port MODE: "), std::string::npos)
          << text;
      EXPECT_NE(text.find(c.complaint), std::string::npos) << text;
    }
  }
}

TEST(CommPortMode, APseudoTerminalIsNamedOnceAndWhatItCannotCarryIsSaid) {
  CPtyPair line;
  CStdoutCapture out;
  CPortOn parity("PTY1", line.slavePath(), "96,E,7,1");
  ASSERT_EQ(parity.port->Open(0), 1);
  ASSERT_EQ(parity.port->Open(0), 1) << "a second Open of an open port succeeds";
  EXPECT_EQ(out.Count("is a pseudo-terminal"), 1u) << out.Text();
  EXPECT_NE(out.Text().find("parity and data bits do not apply"), std::string::npos);
  EXPECT_EQ(out.Text().find("cannot"), std::string::npos) << "not an error";
}

// ---- Port names ------------------------------------------------------------

struct CNameCase {
  const char* legend;
  const char* name;
  bool resolves;
  const char* device;     // when it resolves
  const char* complaint;  // part of the error when it does not
};

TEST(CommPortNames, MapFirstThenComFallbackElseHowToMapIt) {
  zodivev::MapPort("Panel7", "/dev/serial/by-id/usb-panel");
  zodivev::MapPort("com9", "/dev/ttyUSB3");
  const CNameCase cases[] = {
      {"mapped name in other case", "PANEL7", true, "/dev/serial/by-id/usb-panel", ""},
      {"mapped name with blanks around it", " panel7 ", true, "/dev/serial/by-id/usb-panel", ""},
      {"a mapping wins over the COM fallback", "COM9", true, "/dev/ttyUSB3", ""},
      {"COM1 is the first serial port", "COM1", true, "/dev/ttyS0", ""},
      {"COMn in lower case", "com12", true, "/dev/ttyS11", ""},
      {"COM with leading zero", "COM03", true, "/dev/ttyS2", ""},
      {"COM0 names no port", "COM0", false, "", "--port-map COM0=/dev/ttyUSB0"},
      {"COM without a number", "COM", false, "", "--port-map COM=/dev/ttyUSB0"},
      {"COM with letters after it", "COM2A", false, "", "--port-map COM2A=/dev/ttyUSB0"},
      {"unmapped other name", "PANEL", false, "", "--port-map PANEL=/dev/ttyUSB0"},
      {"empty name", "", false, "", "the port name is empty"},
  };
  for (const CNameCase& c : cases) {
    SCOPED_TRACE(c.legend);
    std::string device, error;
    bool ok = zodivev::ResolvePort(c.name, &device, &error);
    EXPECT_EQ(ok, c.resolves) << error;
    if (c.resolves) {
      EXPECT_EQ(device, c.device);
    } else {
      EXPECT_NE(error.find(c.complaint), std::string::npos) << error;
    }
  }
}

TEST(CommPortNames, ARelativeDeviceIsTakenFromWhereTheHostStarted) {
  // zodivev maps its options before it changes into its working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  zodivev::MapPort("RELATIVE", "panel/line");
  std::string device, error;
  ASSERT_TRUE(zodivev::ResolvePort("relative", &device, &error));
  EXPECT_EQ(device, std::string(cwd) + "/panel/line");
}

TEST(CommPortNames, AnUnmappedNameFailsOpenWithHowToMapIt) {
  CStdoutCapture out;
  char mode[] = "96,E,8,1";
  CCommPort port("ALARMLINE", mode);
  EXPECT_EQ(port.Open(0), 0);
  EXPECT_NE(out.Text().find("port ALARMLINE: the name ALARMLINE is not mapped"), std::string::npos)
      << out.Text();
  EXPECT_NE(out.Text().find("--port-map ALARMLINE=/dev/ttyUSB0"), std::string::npos);
}

TEST(CommPortNames, AnUnmappedComPortWithoutItsDeviceSaysWhereItLookedAndHowToMap) {
  if (access("/dev/ttyS199", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/ttyS199";
  // The check's single try says it; a module's open would wait for it.
  CStdoutCapture out;
  EXPECT_FALSE(zodivev::TryPort("com200", "96,E,8,1"));
  EXPECT_NE(out.Text().find("cannot open /dev/ttyS199 for com200: no such device"),
            std::string::npos)
      << out.Text();
  EXPECT_NE(out.Text().find("--port-map com200=/dev/ttyUSB0"), std::string::npos);
  EXPECT_EQ(out.Text().find("waiting"), std::string::npos) << "a try does not wait";
}

// ---- Devices that cannot be used -------------------------------------------

TEST(CommPortOpen, AFileThatIsNoTerminalIsRefusedByNameAtOnce) {
  CScratchDir dir;
  dir.Write("plain.txt", "not a serial line");
  struct {
    const char* legend;
    std::string device;
    const char* reason;
  } cases[] = {
      {"a regular file", dir.File("plain.txt"), "it is not a serial device"},
      {"a directory", dir.path(), "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    CStdoutCapture out;
    CPortOn p("BAD", c.device, "96,E,8,1");
    EXPECT_EQ(p.port->Open(0), 0) << "no waiting mends this";
    EXPECT_NE(out.Text().find("cannot open " + c.device + " for BAD: "), std::string::npos)
        << out.Text();
    EXPECT_NE(out.Text().find(c.reason), std::string::npos) << out.Text();
    EXPECT_EQ(out.Text().find("waiting"), std::string::npos) << out.Text();
    char byte = 'x';
    EXPECT_EQ(p.port->Write(&byte, 1, 0), 0) << "an unopened port sends nothing";
    EXPECT_LE(p.port->Read(&byte, 1, 1), 0);
  }
}

TEST(CommPortOpen, AMissingDeviceIsWaitedForSaidOnceAndOpenedWhenItComes) {
  CScratchDir dir;
  const std::string link = dir.File("ttyLATE");
  CStdoutCapture out;
  CPortOn p("LATE", link, "96,N,8,1");
  COpening opening(&p.port);
  const std::string waiting =
      "cannot open " + link + " for LATE: no such device (is it plugged in?); waiting for it";
  ASSERT_TRUE(out.WaitFor(waiting, 60000, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  })) << out.Text();
  EXPECT_EQ(opening.Result(), -1) << "Open waits";
  // A few more tries go by unsaid.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));

  CPtyPair line;
  ASSERT_EQ(symlink(line.slavePath().c_str(), link.c_str()), 0);
  ASSERT_EQ(opening.Wait(60000), 1) << out.Text();
  EXPECT_EQ(out.Count("waiting for it"), 1u) << out.Text();
  EXPECT_EQ(out.Count("port LATE: " + link + " is open, after"), 1u) << out.Text();
  char byte = 0x05;
  EXPECT_EQ(p.port->Write(&byte, 1, 0), 1);
  EXPECT_EQ(testsupport::Hex(line.ReadExactly(1, 60000)), testsupport::Hex("\x05"));
}

// Held by another program (its lock, as a host takes it): two ports of one
// host on one device are refused outright, which the run's tests hold.
TEST(CommPortOpen, ADeviceInUseIsWaitedForUntilItsOwnerLetsGo) {
  CPtyPair line;
  CStdoutCapture out;
  int holder = open(line.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  CPortOn second("SECOND", line.slavePath(), "96,N,8,1");
  COpening opening(&second.port);
  ASSERT_TRUE(out.WaitFor("cannot open " + line.slavePath() +
                              " for SECOND: the device is in use by another program; waiting "
                              "for it",
                          20000,
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
      << out.Text();
  EXPECT_EQ(opening.Result(), -1);
  close(holder);
  EXPECT_EQ(opening.Wait(60000), 1) << "the lock goes with its holder: " << out.Text();
}

TEST(CommPortOpen, ADeviceMadeUnreadableIsWaitedForUntilItIsReadableAgain) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  CPtyPair line;
  ASSERT_EQ(chmod(line.slavePath().c_str(), 0), 0);
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::vector<std::string> argv = testsupport::AsNobody();
  argv.push_back(testsupport::NobodyReachable(self));
  std::map<std::string, std::string> env = testsupport::NobodyEnvironment();
  env["ORVALDIX_TEST_OPEN_DEVICE"] = line.slavePath();
  testsupport::CChild child(argv, "/", env);
  EXPECT_GE(child.WaitForLine(
                "cannot open " + line.slavePath() + " for PERM: permission denied (the device is ",
                60000),
            0)
      << child.Output();
  EXPECT_NE(child.Output().find("; waiting for it"), std::string::npos) << child.Output();
  EXPECT_TRUE(testsupport::ProcessRunning(child.pid())) << "Open waits: " << child.Output();
  ASSERT_EQ(chmod(line.slavePath().c_str(), 0666), 0);
  int status = child.Wait(60000);
  ASSERT_TRUE(WIFEXITED(status)) << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << "opened once permitted: " << child.Output();
  EXPECT_NE(child.Output().find("port PERM: " + line.slavePath() + " is open, after"),
            std::string::npos)
      << child.Output();
}

// A refused open names what the kernel weighed: the device's owner, group
// and mode against the user's groups, and the mend that fits. The device is
// a pseudo-terminal given each owner and mode in turn; the opener is uid
// 65534 (nobody), with or without the dialout group.
TEST(CommPortOpen, APermissionRefusalNamesTheDeviceRightsAndTheUsersGroups) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  group* dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no group dialout here";
  const gid_t dialoutGid = dialout->gr_gid;
  struct Case {
    const char* legend;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool inDialout;  // the opener's supplementary group
    std::vector<std::string> wanted;
    const char* unwanted;
  } cases[] = {
      {"as the issue found it: in dialout, the device root:root 0600",
       0,
       0,
       0600,
       true,
       {"permission denied (the device is root:root 0600; user nobody is in groups nogroup, "
        "dialout; only its owner root may use it: a udev rule can give it a group"},
       "is the user in the dialout group"},
      {"the dialout device and a user outside the group: the dialout hint is right",
       0,
       dialoutGid,
       0660,
       false,
       {"(the device is root:dialout 0660; user nobody is in group nogroup; group dialout may "
        "use it, user nobody is not in it: usermod -aG dialout nobody)"},
       nullptr},
      {"a group that may only write (a login terminal's tty 0620): not the group's to use",
       0,
       5,
       0620,
       false,
       {" 0620; user nobody is in group nogroup; only its owner root may use it"},
       "usermod"},
      {"in dialout, the device root:dialout 0640: only the group's write is missing",
       0,
       dialoutGid,
       0640,
       true,
       {"(the device is root:dialout 0640; user nobody is in groups nogroup, dialout; only its "
        "owner root may use it: a udev rule can give group dialout read and write, e.g. "
        "MODE=\"0660\")"},
       "GROUP="},
      {"a device no one may open but root",
       0,
       dialoutGid,
       0000,
       true,
       {"root:dialout 0000; user nobody is in groups nogroup, dialout; no one but root may use "
        "it"},
       "usermod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    CPtyPair line;
    ASSERT_EQ(chown(line.slavePath().c_str(), c.owner, c.group), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(line.slavePath().c_str(), c.mode), 0) << std::strerror(errno);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::vector<std::string> argv = testsupport::AsNobody();
    if (c.inDialout) {
      // --groups in place of --clear-groups: uid 65534 with dialout.
      std::replace(argv.begin(), argv.end(), std::string("--clear-groups"),
                   "--groups=" + std::to_string(dialoutGid));
    }
    argv.push_back(testsupport::NobodyReachable(self));
    std::map<std::string, std::string> env = testsupport::NobodyEnvironment();
    env["ORVALDIX_TEST_OPEN_DEVICE"] = line.slavePath();
    testsupport::CChild child(argv, "/", env);
    // The open waits for the rights to change; its first line says why.
    EXPECT_GE(child.WaitForLine("; waiting for it", 60000), 0) << child.Output();
    child.Stop(SIGKILL, 60000);
    const std::string out = child.Output();
    EXPECT_NE(out.find("cannot open " + line.slavePath() + " for PERM: permission denied ("),
              std::string::npos)
        << out;
    for (const std::string& w : c.wanted) EXPECT_NE(out.find(w), std::string::npos) << out;
    if (c.unwanted != nullptr) {
      EXPECT_EQ(out.find(c.unwanted), std::string::npos) << out;
    }
  }
}

// ---- What the host learns of its ports ---------------------------------------

std::atomic<int> g_faultsTold{0};
void CountFault() { ++g_faultsTold; }

TEST(CommPortCourse, AFaultNoWaitingMendsIsRecordedAndToldOnce) {
  CStdoutCapture out;
  zodivev::SetPortFaultNotifier(&CountFault);
  char mode[] = "96,X,8,1";
  CCommPort bad("COM2", mode);
  EXPECT_EQ(bad.Open(0), 0);
  CCommPort unmapped("NOMAP", mode);
  EXPECT_EQ(unmapped.Open(0), 0);
  std::string message;
  ASSERT_TRUE(zodivev::PortFault(&message));
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(g_faultsTold.load(), 1) << "told once, for the first";
  zodivev::SetPortFaultNotifier(nullptr);
}

TEST(CommPortCourse, FramesCountAsLoneAcksAfterBytesCameAndThePanelAsHeard) {
  CPtyPair line;
  CScratchDir dir;
  CPortOn p("COURSE", line.slavePath(), "96,N,8,1");
  CPortOn late("COURSELATE", dir.File("ttyNONE"), "96,N,8,1");
  ASSERT_EQ(p.port->Open(0), 1);
  auto find = [](const std::string& port) {
    for (const zodivev::CPortState& s : zodivev::PortStates())
      if (s.port == port) return s;
    return zodivev::CPortState{};
  };
  zodivev::CPortState before = find("COURSE");
  EXPECT_TRUE(before.open);
  EXPECT_EQ(before.frames, 0u);
  EXPECT_EQ(before.msSinceRead, -1) << "nothing read yet";
  // The module that made the port is the program that called its
  // constructor: here this test.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string exe = self;
  EXPECT_EQ(before.module, exe.substr(exe.find_last_of('/') + 1));

  char ack = 0x06;
  ASSERT_EQ(p.port->Write(&ack, 1, 0), 1);
  EXPECT_EQ(find("COURSE").frames, 0u) << "an ACK with nothing read before it is no frame";
  line.Write(std::string("\x02\x01\x03\x02", 4));
  EXPECT_EQ(ReadBytes(p.port.get(), 4, 60000).size(), 4u);
  char telegram[] = {0x02, 0x06, 0x03};
  ASSERT_EQ(p.port->Write(telegram, 3, 0), 3);
  EXPECT_EQ(find("COURSE").frames, 0u) << "a 0x06 inside a longer write is no ACK";
  ASSERT_EQ(p.port->Write(&ack, 1, 0), 1);
  ASSERT_EQ(p.port->Write(&ack, 1, 0), 1);
  zodivev::CPortState after = find("COURSE");
  EXPECT_EQ(after.frames, 1u) << "one frame came, one ACK counts";
  EXPECT_NE(after.lastFrameTime, 0);
  EXPECT_GE(after.msSinceRead, 0);
  const std::string shown = zodivev::DescribePort(after);
  EXPECT_NE(shown.find("COURSE: open, 1 event, last "), std::string::npos) << shown;
  EXPECT_NE(shown.find(", panel polling"), std::string::npos) << shown;

  COpening opening(&late.port);
  int64_t end = NowMs() + 60000;
  while (find("COURSELATE").waiting.find("no such device") == std::string::npos && NowMs() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  zodivev::CPortState waiting = find("COURSELATE");
  EXPECT_FALSE(waiting.open);
  EXPECT_EQ(waiting.waiting, dir.File("ttyNONE") + ": no such device");
  EXPECT_LT(waiting.msSinceProgress, 20000) << "a waiting open counts as progress";
  // The open ends once the device is there, so the test can end.
  CPtyPair second;
  ASSERT_EQ(symlink(second.slavePath().c_str(), dir.File("ttyNONE").c_str()), 0);
  EXPECT_EQ(opening.Wait(60000), 1);
}

// A silent line's read may wait until the panel's next poll: the host's
// stuck-loop watch counts it as alive until its time-out ends, and no
// longer once it returned.
TEST(CommPortCourse, ALongReadCountsAsAliveUntilItsTimeOutAndNoLonger) {
  CPtyPair line;
  CPortOn p("LONGREAD", line.slavePath(), "96,N,8,1");
  ASSERT_EQ(p.port->Open(0), 1);
  auto find = [] {
    for (const zodivev::CPortState& s : zodivev::PortStates())
      if (s.port == "LONGREAD") return s;
    return zodivev::CPortState{};
  };
  constexpr int kWaitMs = 120000;
  p.port->SetTimeOut(kWaitMs);
  std::atomic<int> got{-1};
  std::thread reader([&] {
    char c;
    got = p.port->Read(&c, 1, 1);
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return find().msAliveFor > 0; }))
      << "the read's wait is not told";
  const zodivev::CPortState waiting = find();
  EXPECT_EQ(waiting.msSinceProgress, 0) << "a waiting read counts as progress";
  EXPECT_LE(waiting.msAliveFor, kWaitMs);
  line.Write("x");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return got.load() >= 0; }));
  reader.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(find().msAliveFor, 0) << "a returned read still counts as waiting";
}

TEST(CommPortCourse, TheShortLineSaysWhatThePortWaitsForAndHowLongThePanelIsSilent) {
  struct {
    const char* legend;
    zodivev::CPortState state;
    std::string expected;
  } cases[] = {
      {"open, no frame, nothing heard",
       {"ORVALDIX", "COM2", true, "", 0, 0, -1, 0},
       "ORVALDIX COM2: open, 0 events, panel silent since start"},
      {"waiting, module unknown",
       {"", "COM2", false, "/dev/ttyUSB0: no such device", 0, 0, -1, 0},
       "COM2: waiting for /dev/ttyUSB0: no such device, 0 events, panel silent since start"},
      {"heard just now",
       {"ABC", "COM3", true, "", 2, 0, 400, 0},
       "ABC COM3: open, 2 events, panel polling"},
      {"silent for 45 s",
       {"ABC", "COM3", true, "", 0, 0, 45000, 0},
       "ABC COM3: open, 0 events, panel silent for 45 s"},
      {"silent for 12 min",
       {"ABC", "COM3", true, "", 0, 0, 12 * 60000 + 5000, 0},
       "ABC COM3: open, 0 events, panel silent for 12 min"},
      {"silent for 3 h",
       {"ABC", "COM3", true, "", 0, 0, 3 * 3600000LL + 1, 0},
       "ABC COM3: open, 0 events, panel silent for 3 h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(zodivev::DescribePort(c.state), c.expected);
  }
  zodivev::CPortState old{"ABC", "COM3", true, "", 1, 86400 * 400, 100, 0};
  EXPECT_NE(zodivev::DescribePort(old).find("1 event, last 1971-"), std::string::npos)
      << "an older frame's time carries its date: " << zodivev::DescribePort(old);
}

// ---- Bytes on the line -----------------------------------------------------

TEST(CommPortBytes, AllByteValuesPassUnchangedBothWays) {
  CPtyPair line;
  CPortOn p("RAW", line.slavePath(), "96,E,8,1");
  ASSERT_EQ(p.port->Open(0), 1);
  p.port->SetTimeOut(10);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));

  // One byte per Write, as the plug-in sends them.
  for (char& c : all) ASSERT_EQ(p.port->Write(&c, 1, 0), 1);
  EXPECT_EQ(testsupport::Hex(line.ReadExactly(256, 60000)), testsupport::Hex(all));

  // And all at once in the other direction, read back one byte at a time.
  line.Write(all);
  std::string got;
  int64_t end = NowMs() + 60000;
  while (got.size() < 256 && NowMs() < end) {
    char c;
    if (p.port->Read(&c, 1, 1) > 0) got.push_back(c);
  }
  EXPECT_EQ(testsupport::Hex(got), testsupport::Hex(all));

  std::vector<char> many(all.begin(), all.end());
  ASSERT_EQ(p.port->Write(many.data(), 256, 0), 256) << "a longer Write sends every byte";
  EXPECT_EQ(line.ReadExactly(256, 60000), all);
}

TEST(CommPortBytes, ReadReturnsNothingAfterTheTimeOutOnASilentLineWithoutSpinning) {
  CPtyPair line;
  CPortOn p("SILENT", line.slavePath(), "96,E,8,1");
  ASSERT_EQ(p.port->Open(0), 1);
  p.port->SetTimeOut(10);
  int calls = 0;
  int64_t end = NowMs() + 1000;
  while (NowMs() < end) {
    char c;
    EXPECT_EQ(p.port->Read(&c, 1, 1), 0);
    ++calls;
  }
  // 10 ms each: about 100 in a second. A spin would make thousands.
  EXPECT_GT(calls, 0);
  EXPECT_LT(calls, 250) << "Read does not wait for its time-out";
}

TEST(CommPortBytes, TheTimeOutIsNeverShorterThanThreeCharacterTimes) {
  // At 1,200 baud, 8E1 a character takes 9.2 ms, so three take 28 ms: at most
  // 36 reads fit into a second.
  CPtyPair line;
  CPortOn p("SLOW", line.slavePath(), "12,E,8,1");
  ASSERT_EQ(p.port->Open(0), 1);
  p.port->SetTimeOut(1);
  int calls = 0;
  int64_t end = NowMs() + 1000;
  while (NowMs() < end) {
    char c;
    p.port->Read(&c, 1, 1);
    ++calls;
  }
  EXPECT_LE(calls, 40);
}

// A time-out of 0 is no wait at all, below the three character times too:
// the receive loop looks at what came before it writes an ACK, and that look
// must cost the ACK nothing and lose no byte.
TEST(CommPortBytes, ATimeOutOfZeroTakesWhatCameAlreadyAndNeverWaits) {
  CPtyPair line;
  CPortOn p("LOOK", line.slavePath(), "12,E,8,1");  // three characters: 28 ms
  ASSERT_EQ(p.port->Open(0), 1);
  char c = 0;
  p.port->SetTimeOut(1);
  const int64_t start = NowMs();
  ASSERT_EQ(p.port->Read(&c, 1, 1), 0);
  const int64_t floored = NowMs() - start;
  p.port->SetTimeOut(0);
  int looks = 0;
  const int64_t end = NowMs() + floored;
  while (NowMs() < end) {
    EXPECT_EQ(p.port->Read(&c, 1, 1), 0);
    ++looks;
  }
  EXPECT_GE(looks, 2) << "a read of time-out 0 waited as long as one of three characters";

  line.Write("AB");
  std::string got;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    if (p.port->Read(&c, 1, 1) == 1) got += c;
    return got.size() == 2;
  }));
  EXPECT_EQ(got, "AB");
  EXPECT_EQ(p.port->Read(&c, 1, 1), 0);
}

TEST(CommPortBytes, APortThatNeverOpenedWaitsOutItsTimeOutAndSendsNothing) {
  CStdoutCapture out;
  char mode[] = "96,E,8,1";
  CCommPort port("NOWHERE", mode);
  ASSERT_EQ(port.Open(0), 0);
  port.SetTimeOut(10);
  int calls = 0;
  int64_t end = NowMs() + 500;
  while (NowMs() < end) {
    char c = 0x06;
    EXPECT_EQ(port.Write(&c, 1, 0), 0);
    EXPECT_LE(port.Read(&c, 1, 1), 0);
    ++calls;
  }
  EXPECT_LT(calls, 150);
}

TEST(CommPortBytes, TwoWritersAndAReaderShareThePort) {
  // The receive loop reads and writes ACK/ENQ while the watchdog writes its
  // telegrams: every byte of both writers arrives, and reading goes on, in
  // the plug-in's one-byte reads as in larger ones.
  for (int readSize : {1, 64}) {
    SCOPED_TRACE("reads of " + std::to_string(readSize));
    CPtyPair line;
    CPortOn p("SHARED", line.slavePath(), "1152,N,8,1");
    ASSERT_EQ(p.port->Open(0), 1);
    p.port->SetTimeOut(10);
    constexpr int kEach = 2000;
    std::atomic<bool> stop{false};
    std::atomic<size_t> receivedSize{0};
    std::string received;  // the reader's alone until it is joined
    std::thread reader([&] {
      char buf[64];
      while (!stop) {
        int r = p.port->Read(buf, readSize, 1);
        if (r > 0) received.append(buf, static_cast<size_t>(r));
        receivedSize = received.size();
      }
    });
    auto writer = [&](char value) {
      for (int i = 0; i < kEach; ++i) p.port->Write(&value, 1, 0);
    };
    std::string got;
    std::thread drain([&] { got = line.ReadExactly(2 * kEach, 60000); });
    std::thread a(writer, 'A'), b(writer, 'B');
    line.Write(std::string(500, 'Z'));
    a.join();
    b.join();
    drain.join();
    int64_t end = NowMs() + 60000;
    while (receivedSize < 500 && NowMs() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    reader.join();
    EXPECT_EQ(std::count(got.begin(), got.end(), 'A'), kEach);
    EXPECT_EQ(std::count(got.begin(), got.end(), 'B'), kEach);
    EXPECT_EQ(received, std::string(500, 'Z'));
  }
}

// ---- Reading ahead -----------------------------------------------------------
//
// One read from the device takes a whole burst; the reads of the caller are
// served from it. None of that may show: every byte once, in order, whatever
// the sizes asked for, and the time-out as before.

// Bytes 0, 1, 2, ... 255, 0, 1, ... so that a lost or doubled byte shows.
std::string Counting(size_t n) {
  std::string bytes;
  for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i & 0xFF));
  return bytes;
}

TEST(CommPortReadAhead, ABurstComesOutWholeAndInOrderWhateverTheReadSizes) {
  struct {
    const char* legend;
    size_t burst;
    std::vector<int> sizes;  // read sizes, used in turn
  } cases[] = {
      {"a frame read one byte at a time, as the plug-in does", 87, {1}},
      {"the longest frame one byte at a time", 258, {1}},
      {"a burst longer than one read takes", 5000, {1}},
      {"sizes that cut across each read's end", 3000, {1, 7, 300, 1, 2, 999}},
      {"reads of more than one read takes", 5000, {1, 2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    CPtyPair line;
    CPortOn p("AHEAD", line.slavePath(), "1152,N,8,1");
    ASSERT_EQ(p.port->Open(0), 1);
    p.port->SetTimeOut(10);
    const std::string sent = Counting(c.burst);
    line.Write(sent);
    std::string got;
    std::vector<char> buf(4096);
    size_t turn = 0;
    int64_t end = NowMs() + 60000;
    while (got.size() < sent.size() && NowMs() < end) {
      int want = c.sizes[turn++ % c.sizes.size()];
      int r = p.port->Read(buf.data(), want, 1);
      ASSERT_LE(r, want) << "a read never hands out more than was asked for";
      if (r > 0) got.append(buf.data(), static_cast<size_t>(r));
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes lost, doubled or out of order";
    char c1;
    EXPECT_EQ(p.port->Read(&c1, 1, 1), 0) << "nothing is left over";
  }
}

// Waits until `tid` sleeps in a system call (the read's poll), so that the
// next byte surely comes while that read waits.
bool WaitUntilBlocked(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  int64_t end = NowMs() + 60000;
  while (NowMs() < end) {
    std::string text = testsupport::ReadProcFile(stat);
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(CommPortReadAhead, AByteThatComesWhileAReadWaitsIsHandedToThatRead) {
  CPtyPair line;
  CPortOn p("LATER", line.slavePath(), "96,N,8,1");
  ASSERT_EQ(p.port->Open(0), 1);
  // Long enough that the byte surely comes within it.
  p.port->SetTimeOut(60000);
  line.Write("AB");
  char c = 0;
  ASSERT_EQ(p.port->Read(&c, 1, 1), 1);
  EXPECT_EQ(c, 'A');
  ASSERT_EQ(p.port->Read(&c, 1, 1), 1);
  EXPECT_EQ(c, 'B');

  std::atomic<pid_t> readerTid{0};
  std::atomic<int> result{-1};
  char late = 0;
  std::thread reader([&] {
    readerTid = static_cast<pid_t>(syscall(SYS_gettid));
    result = p.port->Read(&late, 1, 1);
  });
  while (readerTid == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitUntilBlocked(readerTid));
  line.Write("C");
  reader.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(late, 'C');

  p.port->SetTimeOut(10);
  EXPECT_EQ(p.port->Read(&c, 1, 1), 0) << "and then the line is silent again";
}

TEST(CommPortReadAhead, BytesThatCameBeforeTheDeviceVanishedAreStillHandedOut) {
  CPtyPair line;
  CStdoutCapture out;
  CPortOn p("VANISH", line.slavePath(), "96,N,8,1");
  ASSERT_EQ(p.port->Open(0), 1);
  p.port->SetTimeOut(10);
  line.Write("XYZ");
  char c = 0;
  std::string got;
  int64_t end = NowMs() + 60000;
  while (got.empty() && NowMs() < end)
    if (p.port->Read(&c, 1, 1) == 1) got.push_back(c);
  ASSERT_EQ(got, "X");
  // The line hangs up with the rest of the burst read but not handed out.
  line.Close();
  for (int i = 0; i < 2; ++i)
    if (p.port->Read(&c, 1, 1) == 1) got.push_back(c);
  EXPECT_EQ(got, "XYZ");
  EXPECT_TRUE(out.WaitFor("the device is gone", 60000, [&] {
    EXPECT_EQ(p.port->Read(&c, 1, 1), 0) << "nothing after the burst";
  })) << out.Text();
  EXPECT_EQ(out.Count("the device is gone"), 1u) << out.Text();
}

// ---- A device that vanishes and comes back ---------------------------------

void PointLink(const std::string& link, const std::string& target) {
  std::string temp = link + ".new";
  unlink(temp.c_str());
  ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
  ASSERT_EQ(rename(temp.c_str(), link.c_str()), 0);
}

// Holds the exclusive lock of a new pty's slave until the port under test
// is about to reopen it: on a shared machine another host whose own pty
// vanished may still try to reopen a pty by its number, and would take the
// new one first.
class CReservedSlave {
 public:
  explicit CReservedSlave(const std::string& slave)
      : fd_(open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX | LOCK_NB);
  }
  ~CReservedSlave() { Release(); }
  // Lets go after a pause longer than the port's reopen interval, so that
  // the port's next call tries the reopen at once.
  void Release() {
    if (fd_ < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(CommPortVanish, AGoneDeviceIsReportedOnceReopenedBehindItsLinkAndReportedBackOnce) {
  CScratchDir dir;
  const std::string link = dir.File("panel");
  auto first = std::make_unique<CPtyPair>();
  PointLink(link, first->slavePath());
  CStdoutCapture out;
  CPortOn p("USBPANEL", link, "96,E,8,1");
  ASSERT_EQ(p.port->Open(0), 1) << out.Text();
  p.port->SetTimeOut(10);
  char byte = 0x05;
  ASSERT_EQ(p.port->Write(&byte, 1, 0), 1);
  ASSERT_EQ(first->ReadExactly(1, 60000), "\x05");

  // Unplugged: udev takes the by-id link away with the device (and a pty
  // number, unlike a by-id name, is soon reused by another pty).
  ASSERT_EQ(unlink(link.c_str()), 0);
  first->Close();
  // The write that finds it gone sends nothing and does not block.
  int64_t before = NowMs();
  EXPECT_EQ(p.port->Write(&byte, 1, 0), 0);
  // A write that blocked would never return; the bound only ends the test.
  EXPECT_LT(NowMs() - before, 60000);

  // While it is gone, reads come back empty after their time-out.
  int calls = 0;
  int64_t end = NowMs() + 1000;
  while (NowMs() < end) {
    char c;
    EXPECT_EQ(p.port->Read(&c, 1, 1), 0);
    ++calls;
  }
  EXPECT_LT(calls, 250) << "Read spins while the device is gone";
  EXPECT_EQ(out.Count("the device is gone"), 1u) << out.Text();
  EXPECT_EQ(out.Count("the device is back"), 0u);
  EXPECT_NE(out.Text().find("port USBPANEL (" + link + "): the device is gone"), std::string::npos)
      << out.Text();

  // Plugged in again: a new device behind the same link.
  CPtyPair second;
  CReservedSlave reserved(second.slavePath());
  PointLink(link, second.slavePath());
  reserved.Release();
  char c;
  EXPECT_TRUE(out.WaitFor("the device is back", 60000, [&] { p.port->Read(&c, 1, 1); }))
      << out.Text();

  // Raw mode applied afresh: bytes that a new pty would change pass whole.
  const std::string bytes = "\x0d\x0a\x03\x11\x13\x7f\xff";
  second.Write(bytes);
  EXPECT_EQ(testsupport::Hex(ReadBytes(p.port.get(), bytes.size(), 60000)),
            testsupport::Hex(bytes));
  std::vector<char> out_bytes(bytes.begin(), bytes.end());
  EXPECT_EQ(p.port->Write(out_bytes.data(), static_cast<int>(out_bytes.size()), 0),
            static_cast<int>(bytes.size()));
  EXPECT_EQ(testsupport::Hex(second.ReadExactly(bytes.size(), 60000)), testsupport::Hex(bytes));

  EXPECT_EQ(out.Count("the device is gone"), 1u) << out.Text();
  EXPECT_EQ(out.Count("the device is back"), 1u) << out.Text();
  EXPECT_EQ(out.Count("(" + link + ") is a pseudo-terminal"), 1u)
      << "said once, not on each reopen";
}

TEST(CommPortVanish, AReaderAloneNoticesTheLossAndTheWriterFindsTheDeviceBack) {
  CScratchDir dir;
  const std::string link = dir.File("line");
  auto first = std::make_unique<CPtyPair>();
  PointLink(link, first->slavePath());
  CStdoutCapture out;
  CPortOn p("READER", link, "96,N,8,1");
  ASSERT_EQ(p.port->Open(0), 1);
  p.port->SetTimeOut(10);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    char c;
    while (!stop) {
      p.port->Read(&c, 1, 1);
      ++reads;
    }
  });
  ASSERT_EQ(unlink(link.c_str()), 0);
  first->Close();
  EXPECT_TRUE(out.WaitFor("the device is gone", 60000, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  })) << out.Text();
  stop = true;
  reader.join();

  // The receive loop has stopped reading; the watchdog's writes alone bring
  // the device back.
  CPtyPair second;
  CReservedSlave reserved(second.slavePath());
  PointLink(link, second.slavePath());
  reserved.Release();
  char byte = 0x02;
  EXPECT_TRUE(out.WaitFor("the device is back", 60000, [&] {
    p.port->Write(&byte, 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  })) << out.Text();
  ASSERT_EQ(p.port->Write(&byte, 1, 0), 1);
  EXPECT_NE(second.ReadExactly(1, 60000), "");
  EXPECT_EQ(out.Count("the device is gone"), 1u) << out.Text();
  EXPECT_EQ(out.Count("the device is back"), 1u) << out.Text();
}

TEST(CommPortVanish, APseudoTerminalsReusedNumberIsNeverTakenForTheGoneDevice) {
  // Once a pty's master closes, its number goes to the next new terminal:
  // someone's login session or another program's line, never our panel.
  struct {
    const char* legend;
    bool viaLink;
    const char* explanation;
  } cases[] = {
      {"mapped to the pty's own path", false, "it is a pseudo-terminal, whose number soon names"},
      {"mapped to a link left behind", true, "reopened only when the link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    CScratchDir dir;
    auto first = std::make_unique<CPtyPair>();
    const std::string number = first->slavePath();
    std::string device = number;
    if (c.viaLink) {
      device = dir.File("panel");
      PointLink(device, number);
    }
    CStdoutCapture out;
    CPortOn p("REUSED", device, "96,N,8,1");
    ASSERT_EQ(p.port->Open(0), 1);
    p.port->SetTimeOut(10);
    first->Close();
    char byte;
    ASSERT_TRUE(out.WaitFor("the device is gone", 60000, [&] { p.port->Read(&byte, 1, 1); }));
    EXPECT_NE(out.Text().find(c.explanation), std::string::npos) << out.Text();

    // The lowest free number is handed out first: make ptys until one has it.
    std::vector<std::unique_ptr<CPtyPair>> others;
    bool reused = false;
    for (int i = 0; i < 16 && !reused; ++i) {
      others.push_back(std::make_unique<CPtyPair>());
      reused = others.back()->slavePath() == number;
    }
    if (!reused) GTEST_SKIP() << "another program took " << number;
    CPtyPair& stranger = *others.back();
    stranger.Write("typed by someone else");
    int64_t end = NowMs() + 800;  // four reopen intervals
    while (NowMs() < end) EXPECT_EQ(p.port->Read(&byte, 1, 1), 0);
    byte = 0x05;
    EXPECT_EQ(p.port->Write(&byte, 1, 0), 0);
    EXPECT_EQ(stranger.ReadFor(100), "") << "nothing is sent into the stranger's terminal";
    EXPECT_EQ(out.Count("the device is back"), 0u) << out.Text();
  }
}

}  // namespace
