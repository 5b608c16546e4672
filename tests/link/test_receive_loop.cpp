// SPDX-License-Identifier: Apache-2.0
// The receive loop's framing, fed from memory: a table of what arrives on the
// line (with pauses), what the loop sends back, the frames it hands on and
// the log lines it writes; then the timing of its answers on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "link/link.h"
#include "link/receive_loop.h"
#include "tests/support/fake_line.h"

namespace {

using testsupport::Arrivals;
using testsupport::CFakeClock;
using testsupport::CFakeLine;
using testsupport::Hex;

constexpr int32_t kUntouched = -7;
constexpr int64_t kMs = 1000000;

// Keeps what the loop hands on, and can take time over a frame as
// HandleTelegram does (durable files, a batch start).
class CRecordingSink : public panellink::CFrameSink {
 public:
  CRecordingSink(CFakeLine* line, CFakeClock* clock) : line_(line), clock_(clock) {}
  bool HandFrame(const unsigned char* frame) override {
    // The bytes up to the last one that is not 0: the rest of the buffer is
    // cleared before each first byte.
    size_t used = frame::kFrameSize;
    while (used > 0 && frame[used - 1] == 0) --used;
    frames.push_back(Hex(frame, used));
    handedAtNs.push_back(clock_->MonotonicNs());
    writesBeforeHandOn.push_back(line_->Writes().size());
    clock_->Advance(handlingNs);
    return frames.size() > refuseFirst;
  }
  void RenewLog(int*) override { ++renewals; }
  void WriteLog(const char* line, unsigned size) override { log.emplace_back(line, size); }
  void ShowStatus(const char* text) override { status.emplace_back(text); }

  int64_t handlingNs = 0;
  size_t refuseFirst = 0;  // frames handed on whose events are not stored
  std::vector<std::string> frames;
  std::vector<int64_t> handedAtNs;
  std::vector<size_t> writesBeforeHandOn;
  std::vector<std::string> log;
  std::vector<std::string> status;
  int renewals = 0;

 private:
  CFakeLine* line_;
  CFakeClock* clock_;
};

// Settings of a logging site with the watchdog on; the poll ENQ is not due
// unless a row makes it so.
void SetSettings() {
  std::memset(&Settings, 0, sizeof Settings);
  Settings.WriteToLog = 1;
  Settings.WriteDebugToLog = 1;
  Settings.EnqIntervalSec = 2;
  Settings.SendInit = 0;
  Settings.WatchDogActive = 1;
  Settings.Timeout = 2;
  panellink::NextTickNs.store(0);
}

// The loop over a fake line, clock and sink.
struct CRig {
  CFakeClock clock;
  CFakeLine line{&clock};
  CRecordingSink sink{&line, &clock};
  panellink::CReceiveLoop loop{&line, &clock, &sink};
  size_t greeting = 0;  // writes of the greeting

  // Greets, then runs passes until every arrival has been read and handled (a pass that
  // needs more meets reads that find nothing, as at the end of a burst).
  void Run(const std::string& arrivals) {
    bool wellFormed = false;
    line.SetArrivals(Arrivals(arrivals, &wellFormed));
    ASSERT_TRUE(wellFormed) << arrivals;
    loop.Start();
    greeting = line.Writes().size();
    while (line.ArrivalsLeft() || loop.HoldsByte()) loop.Pass();
  }
};

std::string Repeat(const std::string& byte, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += (i == 0 ? "" : " ") + byte;
  return s;
}

// ---- The framing table -------------------------------------------------------

struct CFramingCase {
  const char* legend;
  std::string arrives;              // hex bytes, "--" a read that finds nothing
  std::string sent;                 // after the greeting: byte@reads done by then
  std::vector<std::string> frames;  // handed on: the buffer up to its last byte not 0
  std::vector<std::string> log;     // WriteToLog and WriteDebugToLog on
  int32_t watchdog;                 // WatchdogCounter afterwards
  int32_t enqInterval = 2;          // EnqIntervalSec
  int32_t sinceEnq = 0;             // SecondsSinceEnq before the first pass
};

const std::string kDatl255Body = Repeat("41", 255);

const CFramingCase kFramingCases[] = {
    {"ENQ: a sign of life reloads the watchdog (Timeout 2 x 120), nothing is sent",
     "05",
     "",
     {},
     {"\x05\n", "ENQ Received\n"},
     240},
    {"DLE '?': answered with one ENQ, a sign of life",
     "10 3F",
     "05@2",
     {},
     {"?\n", "DLE Received\n"},
     240},
    {"DLE and another byte: dropped, no answer, no sign of life",
     "10 41",
     "",
     {},
     {"DLE Received\n"},
     kUntouched},
    {"DLE and a pause: dropped", "10 --", "", {}, {"DLE Received\n"}, kUntouched},
    {"DLE then STX: the STX is the DLE's byte, the frame after it is read whole",
     "10 02 02 00 --",
     "06@5",
     {"02"},
     {"DLE Received\n", "DATL: 0\n", "Read chars 2\n", "02 00 \n", "Sending ACK\n"},
     kUntouched},
    {"STX and a pause: no length byte, dropped without a trace or ACK",
     "02 --",
     "",
     {},
     {},
     kUntouched},
    {"DATL 0: one body byte is read; it is no part of the frame but the next pass's first (an ENQ)",
     "02 00 05",
     "06@3",
     {"02"},
     {"DATL: 0\n", "Read chars 2\n", "02 00 \n", "Sending ACK\n", "\x05\n", "ENQ Received\n"},
     240},
    {"DATL 0 and a pause: the frame is STX DATL",
     "02 00 --",
     "06@3",
     {"02"},
     {"DATL: 0\n", "Read chars 2\n", "02 00 \n", "Sending ACK\n"},
     kUntouched},
    {"DATL 2 and a DLE '?' within the frame's read: the frame is four bytes, the DLE is answered",
     "02 02 AA BB 10 3F",
     "06@5 05@6",
     {"02 02 AA BB"},
     {"DATL: 2\n", "Read chars 4\n", "02 02 AA BB \n", "Sending ACK\n", "?\n", "DLE Received\n"},
     240},
    {"DATL 2 and only the two bytes: the pause ends the frame, count 4",
     "02 02 AA BB --",
     "06@5",
     {"02 02 AA BB"},
     {"DATL: 2\n", "Read chars 4\n", "02 02 AA BB \n", "Sending ACK\n"},
     kUntouched},
    {"DATL 255: 256 bytes are read, 257 counted, the last one starts the next pass",
     "02 FF " + kDatl255Body + " 05",
     "06@258",
     {"02 FF " + kDatl255Body},
     {"DATL: 255\n", "Read chars 257\n", "02 FF " + kDatl255Body + " \n", "Sending ACK\n", "\x05\n",
      "ENQ Received\n"},
     240},
    {"a frame cut short by a pause: what came is handed on and acknowledged",
     "02 05 AA BB -- 05",
     "06@5",
     {"02 05 AA BB"},
     {"DATL: 5\n", "Read chars 4\n", "02 05 AA BB \n", "Sending ACK\n", "\x05\n", "ENQ Received\n"},
     240},
    {"two frames in one write: the first's read takes the second's STX, which starts it; an ACK "
     "each, and the ENQ read past the second is answered",
     "02 01 AA 02 00 05",
     "06@4 06@6",
     {"02 01 AA", "02"},
     {"DATL: 1\n", "Read chars 3\n", "02 01 AA \n", "Sending ACK\n", "DATL: 0\n", "Read chars 2\n",
      "02 00 \n", "Sending ACK\n", "\x05\n", "ENQ Received\n"},
     240},
    {"three frames in one write (none the same as the one before it), the last ended by a "
     "pause: none lost",
     "02 00 02 01 41 02 00 --",
     "06@3 06@6 06@8",
     {"02", "02 01 41", "02"},
     {"DATL: 0\n", "Read chars 2\n", "02 00 \n", "Sending ACK\n", "DATL: 1\n", "Read chars 3\n",
      "02 01 41 \n", "Sending ACK\n", "DATL: 0\n", "Read chars 2\n", "02 00 \n", "Sending ACK\n"},
     kUntouched},
    {"a byte that starts nothing: logged, dropped", "41 --", "", {}, {"No STX: A\n"}, kUntouched},
    {"poll ENQ: due (SecondsSinceEnq 2 of 2) before the first read, then not again",
     "-- --",
     "05@0",
     {},
     {},
     kUntouched,
     2,
     2},
    {"poll ENQ: not due (SecondsSinceEnq 1 of 2)", "-- --", "", {}, {}, kUntouched, 2, 1},
    {"poll ENQ: EnqIntervalSec 0 polls before every read",
     "-- 05 --",
     "05@0 05@1 05@2",
     {},
     {"\x05\n", "ENQ Received\n"},
     240,
     0,
     0},
};

// The legend names a failing row.
void PrintTo(const CFramingCase& c, std::ostream* os) { *os << c.legend; }

class ReceiveLoopFraming : public ::testing::TestWithParam<CFramingCase> {};

TEST_P(ReceiveLoopFraming, SendsHandsOnAndLogsAsTheRowSays) {
  const CFramingCase& c = GetParam();
  SetSettings();
  Settings.EnqIntervalSec = c.enqInterval;
  SecondsSinceEnq.store(c.sinceEnq);
  WatchdogCounter.store(kUntouched);
  CRig rig;
  rig.Run(c.arrives);
  EXPECT_EQ(rig.line.WritesText(rig.greeting), c.sent);
  EXPECT_EQ(rig.sink.frames, c.frames);
  EXPECT_EQ(rig.sink.log, c.log);
  EXPECT_EQ(WatchdogCounter.load(), c.watchdog);
  // A poll ENQ starts the count again.
  const bool polled = c.sent.rfind("05@0", 0) == 0;
  EXPECT_EQ(SecondsSinceEnq.load(), polled ? 0 : c.sinceEnq);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveLoopFraming, ::testing::ValuesIn(kFramingCases));

// ---- The panel's resends -------------------------------------------------------

// "^" marks bytes that were on the line already when the loop looked without
// waiting, right before an ACK; other bytes come only to a read that waits,
// as a panel's answer to that ACK would.
struct CResendCase {
  const char* legend;
  std::string arrives;
  std::vector<std::string> frames;  // handed on
  size_t acks;
  uint64_t resends;  // taken as resends: neither handed on nor acknowledged
  size_t statusLines;
  size_t refuseFirst = 0;  // frames handed on whose events are not stored
};

const CResendCase kResendCases[] = {
    {"the same frame already waiting when the ACK went out: its resend, one event",
     "02 01 41 -- ^ 02 01 41",
     {"02 01 41"},
     1,
     1,
     1},
    {"the same frame coming after the ACK: a new event",
     "02 01 41 -- 02 01 41 --",
     {"02 01 41", "02 01 41"},
     2,
     0,
     0},
    {"another frame waiting when the ACK went out: a new event",
     "02 01 41 -- ^ 02 01 42",
     {"02 01 41", "02 01 42"},
     2,
     0,
     0},
    {"the byte read past the frame's end is the STX of the same frame: its resend",
     "02 01 41 02 01 41 --",
     {"02 01 41"},
     1,
     1,
     1},
    {"the byte read past the frame's end starts another frame: a new event",
     "02 01 41 02 01 42 --",
     {"02 01 41", "02 01 42"},
     2,
     0,
     0},
    {"a frame not stored (no ACK), then its resend waiting: the resend is handed on",
     "02 01 41 -- ^ 02 01 41",
     {"02 01 41", "02 01 41"},
     1,
     0,
     0,
     1},
    {"a frame not stored, its resend's STX read past its end: the resend is handed on",
     "02 01 41 02 01 41 --",
     {"02 01 41", "02 01 41"},
     1,
     0,
     0,
     1},
    {"two resends waiting when the ACK went out: both taken, said once",
     "02 01 41 -- ^ 02 01 41 02 01 41",
     {"02 01 41"},
     1,
     2,
     1},
    {"an ENQ and the same frame waiting: the frame is the resend",
     "02 01 41 -- ^ 05 02 01 41",
     {"02 01 41"},
     1,
     1,
     1},
    {"a resend waiting, another after the ACK: the later one cannot be told from a new event",
     "02 01 41 -- ^ 02 01 41 -- 02 01 41 --",
     {"02 01 41", "02 01 41"},
     2,
     1,
     1},
    {"the same frame stored twice, a third waiting at the second's ACK: the second may have "
     "crossed the first ACK, so this ACK may answer the panel's next frame: stored",
     "02 01 41 -- 02 01 41 -- ^ 02 01 41",
     {"02 01 41", "02 01 41", "02 01 41"},
     3,
     0,
     0},
    {"... and after a first read that found nothing, resends are taken again",
     "02 01 41 -- 02 01 41 -- -- 02 01 42 -- ^ 02 01 42",
     {"02 01 41", "02 01 41", "02 01 42"},
     3,
     1,
     1},
};

void PrintTo(const CResendCase& c, std::ostream* os) { *os << c.legend; }

class ReceiveLoopResend : public ::testing::TestWithParam<CResendCase> {};

TEST_P(ReceiveLoopResend, OnlyWhatWaitedAtTheAckAndIsTheSameFrameIsTakenAsItsResend) {
  const CResendCase& c = GetParam();
  SetSettings();
  WatchdogCounter.store(kUntouched);
  CRig rig;
  rig.sink.refuseFirst = c.refuseFirst;
  const uint64_t resendsBefore = panellink::ResendsTaken.load();
  const uint64_t notStoredBefore = panellink::FramesNotStored.load();
  rig.Run(c.arrives);
  EXPECT_EQ(rig.sink.frames, c.frames);
  const std::vector<testsupport::CLineWrite>& w = rig.line.Writes();
  EXPECT_EQ(static_cast<size_t>(std::count_if(
                w.begin() + static_cast<long>(rig.greeting), w.end(),
                [](const testsupport::CLineWrite& one) { return one.byte == panellink::kAck; })),
            c.acks);
  EXPECT_EQ(panellink::ResendsTaken.load() - resendsBefore, c.resends);
  EXPECT_EQ(panellink::FramesNotStored.load() - notStoredBefore, c.refuseFirst);
  EXPECT_EQ(static_cast<uint64_t>(std::count_if(
                rig.sink.log.begin(), rig.sink.log.end(),
                [](const std::string& line) { return line.rfind("Resend: ", 0) == 0; })),
            c.resends);
  EXPECT_EQ(rig.sink.status.size(), c.statusLines);
  EXPECT_FALSE(rig.line.ArrivalsLeft());
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveLoopResend, ::testing::ValuesIn(kResendCases));

// A slow store (the ACK goes out late, after a resend came) keeps the ACK's
// time: the look at what waits costs it nothing.
TEST(ReceiveLoopResendTime, TheAckOfASlowStoreGoesOutWhenTheStoreEnds) {
  SetSettings();
  CRig rig;
  rig.sink.handlingNs = 1200 * kMs;
  rig.Run("02 01 41 -- ^ 02 01 41");
  ASSERT_EQ(rig.sink.handedAtNs.size(), 1u);
  ASSERT_EQ(rig.line.Writes().size(), rig.greeting + 1);
  EXPECT_EQ(rig.line.Writes().back().atNs, rig.sink.handedAtNs[0] + 1200 * kMs);
}

// ---- Logging switches ---------------------------------------------------------

TEST(ReceiveLoopLog, WithoutDebugOnlyTheBufferAndDumpLinesAreWritten) {
  SetSettings();
  Settings.WriteDebugToLog = 0;
  CRig rig;
  rig.Run("05 10 3F 41 02 01 AA BB");
  EXPECT_EQ(rig.sink.log, (std::vector<std::string>{"\x05\n", "?\n", "02 01 AA \n"}));
}

TEST(ReceiveLoopLog, WithoutLoggingNothingIsWrittenOrRenewedYetFramesGoOn) {
  SetSettings();
  Settings.WriteToLog = 0;
  Settings.WriteDebugToLog = 0;
  CRig rig;
  rig.Run("05 02 00 --");
  EXPECT_TRUE(rig.sink.log.empty());
  EXPECT_EQ(rig.sink.renewals, 0);
  EXPECT_EQ(rig.sink.frames, std::vector<std::string>{"02"});
  EXPECT_EQ(rig.line.WritesText(rig.greeting), "06@4");
}

TEST(ReceiveLoopLog, TheLogNameIsRenewedOncePerPass) {
  SetSettings();
  CRig rig;
  rig.Run("-- 05 02 00 --");
  EXPECT_EQ(rig.sink.renewals, 3);
}

// ---- The greeting ---------------------------------------------------------------

TEST(ReceiveLoopGreeting, SendInit1SendsBothTelegrams20msApart) {
  SetSettings();
  Settings.SendInit = 1;
  CRig rig;
  rig.Run("");
  const auto& w = rig.line.Writes();
  ASSERT_EQ(w.size(), 14u + 26u);
  std::vector<unsigned char> bytes;
  for (const auto& b : w) bytes.push_back(b.byte);
  EXPECT_EQ(Hex(bytes.data(), 14), "02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B");
  EXPECT_EQ(Hex(bytes.data() + 14, 26),
            "02 1A 18 BE 17 00 01 50 00 00 00 00 00 00 95 00 00 00 FF FF FF 00 00 00 03 93");
  EXPECT_EQ(w[13].atNs, 0);
  EXPECT_EQ(w[14].atNs, 20 * kMs);
}

TEST(ReceiveLoopGreeting, EverySendInitButOneSendsOneEnq) {
  for (int32_t sendInit : {0, 2, -1}) {
    SetSettings();
    Settings.SendInit = sendInit;
    CRig rig;
    rig.Run("");
    EXPECT_EQ(rig.line.WritesText(), "05@0") << "SendInit=" << sendInit;
  }
}

// ---- Timing on the fake clock -----------------------------------------------------

// The ACK goes out at the later of frame end + 20 ms and the hand-on's return,
// and never before the frame was handed on.
struct CAckTimingCase {
  const char* legend;
  const char* arrives;
  int64_t frameEndNs;  // the clock when the frame's last read returned
  int64_t handlingNs;
  int64_t ackNs;
};

const CAckTimingCase kAckTimingCases[] = {
    {"whole frame, quick hand-on: 20 ms after its last byte", "02 00 AA", 0, 5 * kMs, 20 * kMs},
    {"frame ended by a pause: 20 ms after the pause's read", "02 02 AA BB --", 10 * kMs, 5 * kMs,
     30 * kMs},
    {"hand-on of exactly 20 ms: no further wait", "02 00 AA", 0, 20 * kMs, 20 * kMs},
    {"slow hand-on: at once when it returns", "02 00 AA", 0, 35 * kMs, 35 * kMs},
};

void PrintTo(const CAckTimingCase& c, std::ostream* os) { *os << c.legend; }

class ReceiveLoopAckTiming : public ::testing::TestWithParam<CAckTimingCase> {};

TEST_P(ReceiveLoopAckTiming, AckAfterHandOnAndNotBeforeFrameEndPlus20ms) {
  const CAckTimingCase& c = GetParam();
  SetSettings();
  CRig rig;
  rig.sink.handlingNs = c.handlingNs;
  rig.Run(c.arrives);
  ASSERT_EQ(rig.line.Writes().size(), rig.greeting + 1);
  const testsupport::CLineWrite& ack = rig.line.Writes().back();
  EXPECT_EQ(ack.byte, panellink::kAck);
  ASSERT_EQ(rig.sink.handedAtNs.size(), 1u);
  EXPECT_EQ(rig.sink.handedAtNs[0], c.frameEndNs) << "handed on at once, within the pause";
  EXPECT_EQ(rig.sink.writesBeforeHandOn[0], rig.greeting) << "no ACK before the hand-on";
  EXPECT_EQ(ack.atNs, c.ackNs);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveLoopAckTiming, ::testing::ValuesIn(kAckTimingCases));

// A frame whose event could not be stored gets no ACK: the panel keeps the
// event and sends the frame again, which is a new frame, acknowledged once
// stored. What follows the refused frame is read as ever.
TEST(ReceiveLoopAck, AFrameWhoseEventIsNotStoredGetsNoAckAndItsResendDoes) {
  SetSettings();
  CRig rig;
  rig.sink.refuseFirst = 2;
  rig.Run("02 00 -- 02 00 05 02 00 --");
  EXPECT_EQ(rig.line.WritesText(rig.greeting), "06@9") << "the third frame alone";
  EXPECT_EQ(rig.sink.frames, (std::vector<std::string>{"02", "02", "02"}));
  EXPECT_EQ(WatchdogCounter.load(), 240) << "the ENQ after the refused frame is a sign of life";
  EXPECT_EQ(std::count(rig.sink.log.begin(), rig.sink.log.end(),
                       std::string("No ACK: the event is not stored\n")),
            2);
}

TEST(ReceiveLoopTiming, DleQueryIsAnsweredAfter20ms) {
  SetSettings();
  CRig rig;
  rig.Run("10 3F");
  ASSERT_EQ(rig.line.Writes().size(), rig.greeting + 1);
  EXPECT_EQ(rig.line.Writes().back().atNs, 20 * kMs);
}

TEST(ReceiveLoopTiming, PollEnqIsFollowedBy20msBeforeTheRead) {
  SetSettings();
  SecondsSinceEnq.store(2);
  CRig rig;
  rig.Run("10 3F");
  // The poll ENQ at 0, the pause, the DLE '?' read at 20 ms, its answer 20 ms on.
  EXPECT_EQ(rig.line.WritesText(rig.greeting), "05@0 05@2");
  ASSERT_EQ(rig.line.Writes().size(), rig.greeting + 2);
  EXPECT_EQ(rig.line.Writes().back().atNs, 40 * kMs);
}

// ---- Quiet when idle ------------------------------------------------------------

// The first read of a pass on a silent line: one long wait that ends when
// the next poll ENQ falls due, 10 s at most; where a
// poll is due at every pass, the short read and its 1 ms pause. The DLE '?' that
// ends the silence is answered 20 ms after it came, as ever.
struct CIdleCase {
  const char* legend;
  int32_t enqInterval;
  int32_t sinceEnq;
  int64_t nextTickNs;  // panellink::NextTickNs; 0: no watchdog
  std::vector<int> waits;
  int64_t answerNs;  // the ENQ that answers the DLE '?'
};

const CIdleCase kIdleCases[] = {
    // Each pass polls: ENQ at 0, its 20 ms, the 10 ms read, the 1 ms pause;
    // the next poll at 31 ms, its 20 ms, then the DLE '?' and its 20 ms.
    {"a poll at every pass (EnqIntervalSec 0): the short read and pause", 0, 0, 0, {}, 71 * kMs},
    {"no poll due at the next tick: one wait until 1 ms after the tick after it, where the "
     "poll falls due (that tick is then late here: a short read)",
     2,
     0,
     500 * kMs,
     {1501},
     1521 * kMs},
    {"the poll falls due at the next tick, in 300 ms: the wait ends 1 ms after it (the tick is "
     "then late here: a short read)",
     2,
     1,
     300 * kMs,
     {301},
     321 * kMs},
    {"the tick is late (its time passed): the short read, as before", 2, 1, -5 * kMs, {}, 31 * kMs},
    {"no watchdog runs: nothing falls due, waits of 10 s, the second ended by the DLE",
     2,
     1,
     0,
     {10000, 10000},
     10020 * kMs},
};

void PrintTo(const CIdleCase& c, std::ostream* os) { *os << c.legend; }

class ReceiveLoopIdle : public ::testing::TestWithParam<CIdleCase> {};

TEST_P(ReceiveLoopIdle, TheFirstReadWaitsUntilThePollFallsDue) {
  const CIdleCase& c = GetParam();
  SetSettings();
  Settings.EnqIntervalSec = c.enqInterval;
  CRig rig;
  // The poll of a pass that finds it due goes out first; the rows start
  // where it is not due.
  SecondsSinceEnq.store(c.enqInterval <= 0 ? 0 : c.sinceEnq);
  panellink::NextTickNs.store(c.nextTickNs);
  rig.Run("-- 10 3F");
  EXPECT_EQ(rig.line.Waits(), c.waits);
  ASSERT_FALSE(rig.line.Writes().empty());
  EXPECT_EQ(rig.line.Writes().back().byte, panellink::kEnq);
  EXPECT_EQ(rig.line.Writes().back().atNs, c.answerNs);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveLoopIdle, ::testing::ValuesIn(kIdleCases));

// Ten seconds of a silent line with the watchdog ticking every second and
// a poll every two: the poll ENQs go out 1 ms after the tick that makes them
// due (where the old idle pass would: within its 10 ms read and 1 ms pause), and
// the loop wakes once a poll instead of 90 times (or 10, a wait of a second
// at most).
TEST(ReceiveLoopIdleLine, PollsOnTimeWithAWakeUpAPoll) {
  SetSettings();
  SecondsSinceEnq.store(0);
  CRig rig;
  rig.clock.TickEvery(1000 * kMs, 1000 * kMs);
  rig.line.SetArrivals({});
  rig.loop.Start();
  const size_t greeting = rig.line.Writes().size();
  while (rig.clock.MonotonicNs() < 10500 * kMs) rig.loop.Pass();
  std::vector<int64_t> enqAt;
  for (size_t i = greeting; i < rig.line.Writes().size(); ++i) {
    EXPECT_EQ(rig.line.Writes()[i].byte, panellink::kEnq);
    enqAt.push_back(rig.line.Writes()[i].atNs);
  }
  ASSERT_EQ(enqAt.size(), 5u);
  for (size_t i = 0; i < enqAt.size(); ++i) {
    const int64_t tick = static_cast<int64_t>(2 * (i + 1)) * 1000 * kMs;
    EXPECT_GE(enqAt[i], tick) << "poll " << i;
    EXPECT_LE(enqAt[i], tick + 11 * kMs) << "poll " << i << ": later than the old idle pass would";
  }
  EXPECT_LE(rig.line.Reads(), 7u) << "wake-ups in 10.5 s";
  EXPECT_GE(rig.line.Reads(), 5u);
  panellink::NextTickNs.store(0);
}

}  // namespace
