// SPDX-License-Identifier: Apache-2.0
// The flood guard of a real-time reader on a clock of its own: byte streams
// at the line's rate pass without one hold, a flood is held to the guard's
// rate.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/lib/realtime.h"
#include "host/lib/serial_mode.h"

namespace {

using zodivev::CSerialMode;
using zodivev::realtime::CFloodGuard;
using zodivev::realtime::CGuardClock;

// Moves only when the guard sleeps, or when the stream moves it to the
// arrival of its next byte.
class CStepClock : public CGuardClock {
 public:
  int64_t NowNs() override { return nowNs; }
  void SleepNs(int64_t ns) override { nowNs += ns; }
  int64_t nowNs = 0;
};

CSerialMode Mode(const std::string& text) {
  CSerialMode mode;
  std::string why;
  EXPECT_TRUE(zodivev::ParseSerialMode(text, &mode, &why)) << why;
  return mode;
}

// A line's bytes as they come: frames of `frameBytes`, each whole at once
// (a pseudo-terminal, a driver handing a burst) or spread at the line's
// rate, one every `periodNs`; the reader takes one byte a Read, as the
// plug-in does, from its arrival on. Returns the bytes handed out by
// `endNs`.
struct CStream {
  int frameBytes;
  int64_t periodNs;  // from one frame's first byte to the next's
  bool bunched;      // the frame's bytes all there at its start
  double bytesPerSecond;
};

int64_t Feed(CFloodGuard* guard, CStepClock* clock, const CStream& s, int64_t endNs) {
  int64_t handed = 0;
  for (int64_t frameNs = 0; frameNs < endNs; frameNs += s.periodNs) {
    for (int i = 0; i < s.frameBytes; ++i) {
      const int64_t arrives =
          frameNs + (s.bunched ? 0 : static_cast<int64_t>(i * 1e9 / s.bytesPerSecond));
      if (clock->nowNs < arrives) clock->nowNs = arrives;
      guard->Spend(guard->Admit(1));
      ++handed;
    }
  }
  return handed;
}

int64_t NsPerFrame(int bytes, double bytesPerSecond) {
  return static_cast<int64_t>(bytes * 1e9 / bytesPerSecond);
}

struct CLineCase {
  const char* legend;
  const char* mode;
  bool pty;
  CStream stream;
};

// 9600 baud 8N1 carries 960 characters a second, 8E1 873; 115,200 8N1
// 11,520.
const CLineCase kAtTheLinesRate[] = {
    {"9600 8N1: longest frames back to back at exactly the line's rate",
     "96,N,8,1",
     false,
     {257, NsPerFrame(257, 960), false, 960}},
    {"9600 8E1: longest frames back to back at exactly the line's rate",
     "96,E,8,1",
     false,
     {257, NsPerFrame(257, 9600 / 11.0), false, 9600 / 11.0}},
    {"9600 8N1: each frame bunched (a driver's burst), frames at the line's rate",
     "96,N,8,1",
     false,
     {257, NsPerFrame(257, 960), true, 960}},
    {"pseudo-terminal at Mode 9600: a panel that sends its longest frame at once each time an "
     "ACK came 20 ms after the frame (the stream that was held before)",
     "96,N,8,1",
     true,
     {257, 20 * 1000000LL, true, 1e12}},
    {"pseudo-terminal: frames at once, at the bound's full rate (115,200 baud)",
     "96,E,8,1",
     true,
     {257, NsPerFrame(257, 11520), true, 11520}},
    {"pseudo-terminal at Mode 230,400: the Mode's rate, the faster one, counts",
     "2304,N,8,1",
     true,
     {257, NsPerFrame(257, 23040), false, 23040}},
};

TEST(FloodGuard, AFrameStreamAtTheLinesRateIsNeverHeld) {
  for (const CLineCase& c : kAtTheLinesRate) {
    SCOPED_TRACE(c.legend);
    CStepClock clock;
    CFloodGuard guard(&clock);
    guard.SetMode(Mode(c.mode));
    guard.SetLine(Mode(c.mode), c.pty);
    const int64_t handed = Feed(&guard, &clock, c.stream, 30 * 1000000000LL);
    EXPECT_GT(handed, 10 * c.stream.frameBytes);
    EXPECT_EQ(guard.Holds(), 0u) << handed << " bytes";
  }
}

struct CFloodCase {
  const char* legend;
  const char* mode;
  bool pty;
  double guardRate;  // bytes a second the guard allows: twice the line's
};

const CFloodCase kFloods[] = {
    {"9600 8N1: twice 960 characters a second", "96,N,8,1", false, 1920},
    {"pseudo-terminal at Mode 9600: twice the bound's 11,520", "96,N,8,1", true, 23040},
    {"before the device is open: the Mode's rate", "1152,N,8,1", false, 23040},
};

TEST(FloodGuard, AFloodIsHeldToTwiceTheLinesRate) {
  for (const CFloodCase& c : kFloods) {
    SCOPED_TRACE(c.legend);
    CStepClock clock;
    CFloodGuard guard(&clock);
    guard.SetMode(Mode(c.mode));
    if (c.pty) guard.SetLine(Mode(c.mode), true);
    EXPECT_DOUBLE_EQ(guard.BytesPerSecond(), c.guardRate);
    // Bytes always there: every Read finds one waiting, for 10 s.
    constexpr int64_t kSpanNs = 10 * 1000000000LL;
    int64_t handed = 0;
    while (clock.nowNs < kSpanNs) {
      guard.Spend(guard.Admit(1));
      ++handed;
    }
    EXPECT_GT(guard.Holds(), 0u);
    const double most = c.guardRate * 10 + CFloodGuard::kBurstBytes + 1;
    EXPECT_LE(handed, most) << "bytes handed out in 10 s";
    EXPECT_GE(handed, 0.9 * c.guardRate * 10) << "the guard held more than its rate";
  }
}

}  // namespace
