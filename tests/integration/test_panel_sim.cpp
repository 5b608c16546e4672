// SPDX-License-Identifier: Apache-2.0
// panel-sim against the test acting as the plug-in: the test opens the
// symlink that panel-sim --pty makes, reads its frames byte by byte, checks
// them and answers with ACK (or not).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/support.h"

using testsupport::CChild;
using testsupport::Hex;
using testsupport::NowMs;
using testsupport::PanelSimPath;
using testsupport::CScratchDir;

namespace {

// Fourteen and 26 bytes long. The last byte is the XOR of everything after the STX: in the first,
// 0C^0A^BE^11^80^01^03 = 2B, the zero bytes changing nothing.
const std::string kTelegram1 = testsupport::Bytes("02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B");
const std::string kTelegram2 = testsupport::Bytes(
    "02 1A 18 BE 17 00 01 50 00 00 00 00 00 00 95 00 00 00 FF FF FF 00 00 00 03 93");

// An offset past the end yields 0xEE, a value no check here expects, so a frame that came short
// fails its comparison instead of being read out of bounds.
uint8_t At(const std::string& frame, size_t offset) {
  return offset < frame.size() ? static_cast<uint8_t>(frame[offset]) : 0xEE;
}

// The plug-in's end of the line, opened through panel-sim's symlink.
class CPluginEnd {
 public:
  // The symlink may not exist yet, so the open is retried every 10 ms for up to a minute.
  // O_NONBLOCK lets Read and Send keep their own deadlines, O_NOCTTY keeps the line from becoming
  // the test's controlling terminal, and O_CLOEXEC keeps programs started later from holding the
  // line open.
  explicit CPluginEnd(const std::string& link) {
    int64_t end = NowMs() + 60000;
    while (fd_ < 0 && NowMs() < end) {
      fd_ = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) usleep(10000);
    }
    // Raw mode is needed because the frames are binary. A terminal's usual settings would echo
    // input, hold it back until a newline, and treat bytes such as 0x03 (ETX here, the interrupt
    // character there) as commands instead of passing them on.
    if (fd_ >= 0) {
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~CPluginEnd() {
    if (fd_ >= 0) close(fd_);
  }
  // A constructor that ran out of time leaves fd_ at -1, so the tests assert this before they read
  // or send.
  bool ok() const { return fd_ >= 0; }

  // Sends the bytes, giving up after a minute or when panel-sim's end is gone.
  void Send(const std::string& bytes) const {
    // The descriptor does not block, so a write may take only part of the bytes; `done` marks
    // where the next write goes on.
    size_t done = 0;
    int64_t end = NowMs() + 60000;
    while (done < bytes.size() && NowMs() < end) {
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        // The line's buffer is full. Waiting at most 100 ms at a time brings the loop back to its
        // deadline even if no room is ever made.
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 100);
      } else if (!(n < 0 && errno == EINTR)) {
        // Other errors end the sending without a report; the test notices through the reaction
        // that does not come. EINTR gets past this branch and the write is tried again.
        return;
      }
    }
  }

  // Reads until `n` bytes came or `ms` passed.
  std::string Read(size_t n, int ms) const {
    // The result may be shorter than `n`, and that is no error here: the tests also call this with
    // a short `ms` and expect an empty string, to show that the line stays quiet.
    std::string got;
    int64_t end = NowMs() + ms;
    while (got.size() < n) {
      int left = static_cast<int>(end - NowMs());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[512];
      // Never asks for more than is still wanted, so bytes of a following frame stay queued for
      // the next call.
      ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
      } else if (!(r < 0 && (errno == EAGAIN || errno == EINTR))) {
        break;  // panel-sim's end is gone
      }
    }
    return got;
  }

  // One frame as the plug-in's receive loop reads it: STX, DATL, then the
  // DATL bytes that follow it.
  std::string ReadFrame(int ms) const {
    // `ms` applies to each of the two reads, so a frame may take up to twice that. If the first
    // byte is no STX, or fewer than two bytes came, what was read is returned as it is and the
    // caller's checks fail on it.
    std::string head = Read(2, ms);
    if (head.size() < 2 || head[0] != '\x02') return head;
    // The cast matters where char is signed: a frame of 145 bytes has DATL 143 (0x8F), which would
    // otherwise turn negative and then into a huge count.
    return head + Read(static_cast<uint8_t>(head[1]), ms);
  }

 private:
  int fd_ = -1;
};

// XORs from the DATL up to the byte before the last and compares with the last byte. The STX is
// left out, and anything under four bytes is refused before the indexes are used.
bool BlockCheckGood(const std::string& frame) {
  if (frame.size() < 4) return false;
  uint8_t x = 0;
  for (size_t i = 1; i + 1 < frame.size(); ++i) x ^= static_cast<uint8_t>(frame[i]);
  return x == At(frame, frame.size() - 1);
}

// Framing common to every event telegram panel-sim builds.
void ExpectEventFrame(const std::string& f, uint8_t type, uint8_t noSuppress) {
  // 60 is the 58 bytes before the texts plus ETX and block check. A failed ASSERT leaves only this
  // helper, not the test that called it; it guards the size arithmetic below.
  ASSERT_GE(f.size(), 60u) << Hex(f);
  EXPECT_EQ(At(f, 0), 0x02);
  EXPECT_EQ(At(f, 1), f.size() - 2) << "DATL counts the bytes after it";
  EXPECT_EQ(At(f, 4), 0x03);
  EXPECT_EQ(At(f, 9), 0x11);
  EXPECT_EQ(At(f, 10), type);
  EXPECT_EQ(At(f, 11), noSuppress);
  EXPECT_EQ(At(f, f.size() - 2), 0x03) << "ETX before the block check";
  EXPECT_TRUE(BlockCheckGood(f)) << Hex(f);
}

// A process ended by a signal gives -1, which no expected status equals, so a crash cannot pass
// for a normal exit.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<std::string> PanelSim(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PanelSimPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(PanelSimUsage, HelpDocumentsOptionsAndScriptGrammar) {
  CChild sim(PanelSim({"--help"}));
  EXPECT_EQ(ExitCode(sim.Wait(60000)), 0);
  // The result is left unchecked on purpose of the checks below: they look at the output itself
  // and name the part that is missing.
  sim.WaitForLine("Example", 60000);
  std::string out = sim.Output();
  for (const char* part :
       {"usage: panel-sim (--device PATH | --pty LINK)", "--replay LOG", "--ack-timeout MS",
        "1 TYPE GROUP TEXT1|TEXT2|TEXT3", "2 TYPE DETECTOR/SUB MASK FIELD1|FIELD2|TEXT",
        "hex BYTES", "raw BYTES", "sleep MS", "enq", "dle?", "alarm+inspektion"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
}

TEST(PanelSimUsage, BadUsageEndsWithStatus2AndSaysWhatIsWrong) {
  CScratchDir dir;
  // The faulty line is the third. The complaint must say bad.txt:3, so comment lines count in the
  // numbering and the valid second line must raise no complaint.
  dir.Write("bad.txt", "# fine\n1 alarm 12 ok\n1 feuer 12 Melder\n");
  dir.Write("long.txt", "1 alarm 12 ThisIsTooLong\n");
  dir.Write("plain", "no link");
  struct {
    const char* legend;
    std::vector<std::string> args;
    const char* complaint;
  } cases[] = {
      {"neither --device nor --pty", {"--script", dir.File("bad.txt")}, "either --device"},
      {"both --device and --pty", {"--device", "/dev/null", "--pty", dir.File("l")}, "either"},
      {"unknown option",
       {"--pty", dir.File("l"), "--fast"},
       "unknown option --fast; see 'panel-sim --help'"},
      {"option without its value", {"--pty", dir.File("l"), "--count"}, "--count needs"},
      {"not a number", {"--pty", dir.File("l"), "--rate", "many"}, "--rate takes"},
      {"bad mode", {"--pty", dir.File("l"), "--mode", "96,X,8,1"}, "parity 'X'"},
      {"unknown event type, named by file and line",
       {"--pty", dir.File("l"), "--script", dir.File("bad.txt")},
       "bad.txt:3: event type 'feuer'"},
      {"text longer than its field",
       {"--pty", dir.File("l"), "--script", dir.File("long.txt")},
       "long.txt:1: text 'ThisIsTooLong' is longer than the field's 9 bytes"},
      {"missing script",
       {"--pty", dir.File("l"), "--script", dir.File("none.txt")},
       "cannot read the script"},
      {"a log without frames",
       {"--pty", dir.File("l"), "--replay", dir.File("plain")},
       "holds no frame dump lines"},
  };
  // The cases that name a link share the path "l", so the single check after the loop covers them
  // together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    CChild sim(PanelSim(c.args));
    EXPECT_EQ(ExitCode(sim.Wait(60000)), 2) << sim.Output();
    sim.WaitForLine("panel-sim", 60000);
    EXPECT_NE(sim.Output().find(c.complaint), std::string::npos) << sim.Output();
  }
  EXPECT_FALSE(dir.Exists("l")) << "no link is made on bad usage";
}

TEST(PanelSimPty, ALinkThatIsNoSymlinkIsLeftAloneAndRefused) {
  CScratchDir dir;
  dir.Write("line", "someone's file");
  // Only a symlink may be replaced at the link's path. A regular file there gives status 1, not
  // the 2 of bad usage, and must keep its content.
  CChild sim(PanelSim({"--pty", dir.File("line")}));
  EXPECT_EQ(ExitCode(sim.Wait(60000)), 1);
  sim.WaitForLine("no symlink", 60000);
  EXPECT_NE(sim.Output().find("exists and is no symlink"), std::string::npos) << sim.Output();
  EXPECT_EQ(dir.Read("line"), "someone's file");
}

TEST(PanelSimScript, FramesOfBothLayoutsArriveWholeAndWaitForTheirAck) {
  CScratchDir dir;
  dir.Write("events.txt",
            "# two events and the odd bytes around them\n"
            "\n"
            "1 alarm 12 Melder 12|Halle 3|OG Nord\n"
            "enq\n"
            "2 stoerung! 000123/7 0x0B Melder|Halle 3|Tuer offen\n"
            "  dle?   \n"
            "raw 41 42\n"
            "sleep 50\n"
            "1 0x21 0x9A a\\|b|\\x01\\\\\n"
            "2 alarm 42 auto ||Ein langer Text ueber zwanzig Zeichen\n"
            "hex 02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B\n");
  const std::string link = dir.File("line");
  // Bytes sent before the plug-in opens its port are flushed by the open;
  // panel-sim waits until it hears the plug-in.
  CChild sim(PanelSim({"--pty", link, "--script", dir.File("events.txt"), "--enq-every", "0"}));
  ASSERT_GE(sim.WaitForLine("linked at " + link, 60000), 0) << sim.Output();
  CPluginEnd plugin(link);
  ASSERT_TRUE(plugin.ok());
  EXPECT_EQ(plugin.Read(1, 300), "") << "nothing is sent before the plug-in is heard";
  // Both telegrams and an ENQ go out together, so panel-sim has to split them by itself; the
  // output checks at the end look for one report of each.
  plugin.Send(kTelegram1 + kTelegram2 + "\x05");

  // Layout 1: group packed, three 9-byte fields filled with blanks.
  std::string f1 = plugin.ReadFrame(60000);
  ExpectEventFrame(f1, 0x01, 0x00);
  // 58 bytes before the texts, 3 x 9 bytes of text, ETX and block check: 58 + 27 + 2 = 87.
  EXPECT_EQ(f1.size(), 87u);
  // The group's decimal digits are packed one per half byte, so group 12 travels as 0x12, not
  // 0x0C.
  EXPECT_EQ(At(f1, 12), 0x12);
  EXPECT_EQ(f1.substr(58, 27), "Melder 12Halle 3  OG Nord  ");
  EXPECT_EQ(plugin.Read(1, 300), "") << "the next step waits for the ACK";
  plugin.Send("\x06");
  EXPECT_EQ(Hex(plugin.Read(1, 5000)), "05 ") << "enq";

  // Layout 2 with mask 0x0B: text part 1 at 58, fields at 78 and 87, text
  // part 2 at 105; detector 000123 sub 7 at 30; '!' sets byte 11.
  std::string f2 = plugin.ReadFrame(60000);
  ExpectEventFrame(f2, 0x08, 0x01);
  // Each mask bit adds a block: 0x01 the first 20 text bytes, 0x02 the three 9-byte fields (27),
  // 0x08 the remaining 38 text bytes. With 58 before and 2 after them that makes 145.
  EXPECT_EQ(f2.size(), 58u + 20 + 27 + 38 + 2);
  // 000123 is packed into 00 01 23, the two unused bytes hold BB, and the sub number 7 follows.
  EXPECT_EQ(Hex(f2.substr(30, 6)), "00 01 23 BB BB 07 ");
  EXPECT_EQ(At(f2, 56), 0x0B);
  EXPECT_EQ(f2.substr(58, 20), std::string("Tuer offen") + std::string(10, '\0'));
  EXPECT_EQ(f2.substr(78, 9), std::string("Melder") + std::string(3, '\0'));
  EXPECT_EQ(f2.substr(87, 9), std::string("Halle 3") + std::string(2, '\0'));
  // "Tuer offen" fits in the first 20 bytes, but the mask asks for the second part as well, so it
  // is sent filled with NUL. Layout 1 fills with blanks instead.
  EXPECT_EQ(f2.substr(105, 38), std::string(38, '\0'));
  plugin.Send("\x06");
  EXPECT_EQ(Hex(plugin.Read(4, 5000)), "10 3F 41 42 ") << "dle? and raw bytes, no ACK awaited";

  // A raw type byte and group byte, escapes in the texts.
  std::string f3 = plugin.ReadFrame(60000);
  ExpectEventFrame(f3, 0x21, 0x00);
  EXPECT_EQ(At(f3, 12), 0x9A);
  EXPECT_EQ(f3.substr(58, 18), "a|b      \x01\\       ");
  // The script line gives only two texts; the third field is still sent, blank.
  EXPECT_EQ(f3.substr(76, 9), std::string(9, ' '));
  plugin.Send("\x06");

  // Mask auto for a long text: 0x01 and 0x08, the text split after 20 bytes.
  std::string f4 = plugin.ReadFrame(60000);
  ExpectEventFrame(f4, 0x01, 0x00);
  // The two fields are empty, so bit 0x02 is not set and their 27 bytes are absent. That is why
  // the second text part starts at 78 here and at 105 in the frame with mask 0x0B.
  EXPECT_EQ(At(f4, 56), 0x09);
  // A short detector number fills from the left, with BB for the bytes it does not use; without a
  // sub number that byte is 0.
  EXPECT_EQ(Hex(f4.substr(30, 6)), "42 BB BB BB BB 00 ");
  EXPECT_EQ(f4.substr(58, 20), "Ein langer Text uebe");
  // The text has 37 characters: 20 went into the first part, 17 are left for this one.
  EXPECT_EQ(f4.substr(78, 38).substr(0, 17), "r zwanzig Zeichen");
  plugin.Send("\x06");

  // hex beginning with STX: a frame as given, waiting for its ACK.
  EXPECT_EQ(Hex(plugin.ReadFrame(60000)), Hex(kTelegram1));
  plugin.Send("\x06");

  EXPECT_EQ(ExitCode(sim.Wait(60000)), 0) << sim.Output();
  sim.WaitForLine("summary", 60000);
  std::string out = sim.Output();
  // ENQ, DLE '?' and the raw bytes are not counted as frames.
  EXPECT_NE(out.find("summary: 5 frames sent, 5 ACKs received, 0 ACK time-outs"), std::string::npos)
      << out;
  EXPECT_NE(out.find("received telegram 1: 02 0C 0A BE"), std::string::npos) << out;
  EXPECT_NE(out.find("received telegram 2: 02 1A 18 BE"), std::string::npos) << out;
  EXPECT_NE(out.find("received ENQ"), std::string::npos) << out;
  EXPECT_NE(out.find("received ACK for frame 1"), std::string::npos) << out;
  EXPECT_NE(out.find("sent frame 2 (" + dir.File("events.txt") + " line 5)"), std::string::npos)
      << out;
  EXPECT_FALSE(dir.Exists("line")) << "the symlink goes at exit";
}

TEST(PanelSimScript, AMissingAckIsReportedAndEndsWithStatus1) {
  CScratchDir dir;
  dir.Write("one.txt", "1 alarm 1 Melder\n1 alarm 2 Melder\n");
  const std::string link = dir.File("line");
  // With no resends a frame has one try, so a single time-out is enough to give it up.
  CChild sim(PanelSim({"--pty", link, "--script", dir.File("one.txt"), "--enq-every", "0",
                      "--ack-timeout", "1000", "--resends", "0"}));
  ASSERT_GE(sim.WaitForLine("linked at", 60000), 0) << sim.Output();
  CPluginEnd plugin(link);
  ASSERT_TRUE(plugin.ok());
  plugin.Send("\x05");
  std::string first = plugin.ReadFrame(60000);
  ExpectEventFrame(first, 0x01, 0x00);
  // No ACK: after the time-out the next frame comes all the same.
  std::string second = plugin.ReadFrame(60000);
  ExpectEventFrame(second, 0x01, 0x00);
  EXPECT_EQ(At(second, 12), 0x02);
  // This ACK belongs to the second frame. The first stays unacknowledged, which alone makes the
  // exit status 1.
  plugin.Send("\x06");
  EXPECT_EQ(ExitCode(sim.Wait(60000)), 1) << sim.Output();
  sim.WaitForLine("summary", 60000);
  std::string out = sim.Output();
  EXPECT_NE(out.find("ACK time-out: frame 1 (" + dir.File("one.txt") +
                     " line 1) got no ACK within 1000 ms"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("summary: 2 frames sent, 1 ACKs received, 1 ACK time-outs, 0 resends, 1 "
                     "never acknowledged"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("never acknowledged: frame 1 (" + dir.File("one.txt") + " line 1)"),
            std::string::npos)
      << out;
}

// As a panel does, a frame that gets no ACK is sent again, the same bytes,
// until it is acknowledged or its tries are used up; only then comes the
// next frame. A frame acknowledged after resends counts as acknowledged.
TEST(PanelSimScript, AFrameWithoutAckIsSentAgainUntilAcknowledgedOrItsTriesAreUsedUp) {
  CScratchDir dir;
  dir.Write("two.txt", "1 alarm 1 Melder\n1 alarm 2 Melder\n");
  // In the first case two tries time out and the third is acknowledged: 2 time-outs, 2 resends,
  // both frames acknowledged. In the second, one resend means two tries, both timing out: 2
  // time-outs, 1 resend, and the only ACK is the second frame's.
  struct Case {
    const char* legend;
    const char* resends;
    int ackAtTry;  // the try the plug-in acknowledges; 0: none
    int exitCode;
    const char* summary;
  } cases[] = {
      {"acknowledged at the third of four tries", "3", 3, 0,
       "summary: 2 frames sent, 2 ACKs received, 2 ACK time-outs, 2 resends, 0 never "
       "acknowledged"},
      {"never acknowledged in two tries", "1", 0, 1,
       "summary: 2 frames sent, 1 ACKs received, 2 ACK time-outs, 1 resends, 1 never "
       "acknowledged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const std::string link = dir.File("line");
    CChild sim(PanelSim({"--pty", link, "--script", dir.File("two.txt"), "--enq-every", "0",
                        "--ack-timeout", "300", "--resends", c.resends}));
    ASSERT_GE(sim.WaitForLine("linked at", 60000), 0) << sim.Output();
    CPluginEnd plugin(link);
    ASSERT_TRUE(plugin.ok());
    plugin.Send("\x05");  // heard: the script starts
    // The option counts repeats, so the first sending comes on top: "3" allows four tries.
    const int tries = 1 + std::atoi(c.resends);
    std::string first;
    for (int t = 1; t <= tries; ++t) {
      std::string frame = plugin.ReadFrame(60000);
      ExpectEventFrame(frame, 0x01, 0x00);
      EXPECT_EQ(At(frame, 12), 0x01) << "try " << t << ": the first frame again";
      if (t == 1) first = frame;
      EXPECT_EQ(Hex(frame), Hex(first)) << "try " << t << ": the same bytes";
      if (t == c.ackAtTry) {
        plugin.Send("\x06");
        break;
      }
    }
    std::string second = plugin.ReadFrame(60000);
    EXPECT_EQ(At(second, 12), 0x02) << "then the next frame";
    plugin.Send("\x06");
    EXPECT_EQ(ExitCode(sim.Wait(60000)), c.exitCode) << sim.Output();
    sim.WaitForLine("summary", 60000);
    std::string out = sim.Output();
    EXPECT_NE(out.find(c.summary), std::string::npos) << out;
    // Holds for both cases, as each lets at least the first try time out: "try 2 of 4" and "try 2
    // of 2".
    EXPECT_NE(
        out.find("got no ACK within 300 ms; sent again (try 2 of " + std::to_string(tries) + ")"),
        std::string::npos)
        << out;
    // Compares two truths: the line must be there when no try was acknowledged and must be missing
    // otherwise.
    EXPECT_EQ(out.find("never acknowledged: frame 1") != std::string::npos, c.ackAtTry == 0) << out;
  }
}

TEST(PanelSimReplay, TheFrameDumpLinesOfALogAreSentInOrder) {
  CScratchDir dir;
  const std::string log = std::string(ORVALDIX_SOURCE_DIR) + "/tests/fixtures/panel_sim_replay.LOG";
  const std::string link = dir.File("line");
  // One pass over the log gives two frames, telegram 1 and an alarm, so a count of 2 makes the
  // four of the summary.
  CChild sim(PanelSim({"--pty", link, "--replay", log, "--enq-every", "0", "--count", "2"}));
  ASSERT_GE(sim.WaitForLine("linked at", 60000), 0) << sim.Output();
  CPluginEnd plugin(link);
  ASSERT_TRUE(plugin.ok());
  plugin.Send("\x05");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Hex(plugin.ReadFrame(60000)), Hex(kTelegram1));
    plugin.Send("\x06");
    std::string alarm = plugin.ReadFrame(60000);
    ExpectEventFrame(alarm, 0x01, 0x00);
    EXPECT_EQ(alarm.substr(58, 27), "Melder 12Halle 3  OG Nord  ");
    plugin.Send("\x06");
  }
  EXPECT_EQ(ExitCode(sim.Wait(60000)), 0) << sim.Output();
  EXPECT_EQ(plugin.Read(1, 200), "") << "no line but the dump lines is sent";
  sim.WaitForLine("summary", 60000);
  EXPECT_NE(sim.Output().find("summary: 4 frames sent, 4 ACKs received, 0 ACK time-outs"),
            std::string::npos)
      << sim.Output();
}

TEST(PanelSimPty, SignOfLifeAndWhatThePluginSendsAreShownUntilStopped) {
  CScratchDir dir;
  const std::string link = dir.File("line");
  // A stale link of a panel-sim that died is replaced.
  ASSERT_EQ(symlink("/dev/pts/no-such-pty", link.c_str()), 0);
  CChild sim(PanelSim({"--pty", link, "--enq-every", "0.1"}));
  ASSERT_GE(sim.WaitForLine("linked at", 60000), 0) << sim.Output();
  EXPECT_NE(sim.Output().find("an old link there was replaced"), std::string::npos);
  CPluginEnd plugin(link);
  ASSERT_TRUE(plugin.ok());
  // Nothing has been sent to panel-sim yet: unlike the steps of a script, the sign of life does
  // not wait until the plug-in is heard.
  EXPECT_EQ(Hex(plugin.Read(2, 5000)), "05 05 ") << "ENQ every 0.1 s";

  // From here each sending is followed by a wait for its report. Sent without the waits, the bytes
  // could run together and be reported as something else.
  plugin.Send(kTelegram2);
  ASSERT_GE(sim.WaitForLine("received telegram 2", 60000), 0) << sim.Output();
  plugin.Send("\x06");
  ASSERT_GE(sim.WaitForLine("received ACK (no frame waiting for one)", 60000), 0);
  plugin.Send("AB");
  ASSERT_GE(sim.WaitForLine("received bytes 41 42", 60000), 0) << sim.Output();
  // DATL announces four bytes but only two follow. Nothing more may be sent until the report is
  // there, or the next bytes would complete the frame.
  plugin.Send(testsupport::Bytes("02 04 01 02"));
  ASSERT_GE(sim.WaitForLine("received incomplete frame of 4 bytes: 02 04 01 02", 60000), 0);
  // DATL 3 covers 11, the ETX and the block check, which is 03^11^03 = 11.
  plugin.Send(testsupport::Bytes("02 03 11 03 11"));
  ASSERT_GE(sim.WaitForLine("received frame of 5 bytes, block check good", 60000), 0)
      << sim.Output();

  EXPECT_EQ(ExitCode(sim.Stop(SIGTERM, 60000)), 0);
  sim.WaitForLine("summary", 60000);
  EXPECT_NE(sim.Output().find("summary: 0 frames sent, 0 ACKs received, 0 ACK time-outs"),
            std::string::npos)
      << sim.Output();
  struct stat st {};
  // lstat looks at the link itself. With panel-sim's terminal gone, a call that follows links
  // would fail even if the link had been left behind.
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the symlink goes at a stop signal";
}

TEST(PanelSimScript, CountRepeatsTheScriptAndRateSpacesTheFrames) {
  CScratchDir dir;
  dir.Write("one.txt", "1 meldung 5 Tuer\n");
  const std::string link = dir.File("line");
  // The plug-in acknowledges at once, so the spacing measured below comes from the rate and not
  // from waiting for ACKs.
  CChild sim(PanelSim({"--pty", link, "--script", dir.File("one.txt"), "--enq-every", "0", "--count",
                      "3", "--rate", "5", "--quiet"}));
  ASSERT_GE(sim.WaitForLine("linked at", 60000), 0) << sim.Output();
  CPluginEnd plugin(link);
  ASSERT_TRUE(plugin.ok());
  plugin.Send("\x05");
  int64_t first = 0;
  for (int i = 0; i < 3; ++i) {
    std::string f = plugin.ReadFrame(60000);
    if (i == 0) first = NowMs();
    ExpectEventFrame(f, 0x02, 0x00);
    plugin.Send("\x06");
  }
  // Five frames a second: the third comes 400 ms after the first at the
  // earliest (only a lower bound, which load cannot break).
  EXPECT_GE(NowMs() - first, 350);
  EXPECT_EQ(ExitCode(sim.Wait(60000)), 0) << sim.Output();
  sim.WaitForLine("summary", 60000);
  std::string out = sim.Output();
  EXPECT_NE(out.find("summary: 3 frames sent, 3 ACKs received"), std::string::npos) << out;
  // The quiet option drops the line for each frame, while the summary is still printed.
  EXPECT_EQ(out.find("sent frame"), std::string::npos) << "--quiet";
}

}  // namespace
