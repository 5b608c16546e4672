// SPDX-License-Identifier: Apache-2.0
// The receive loop fed a byte stream through the line and clock in memory of
// the tests (tests/support/fake_line.h), under settings taken from the
// input, so that no pause costs time. Input: kSettingsBytes of settings (fuzz_support.h),
// then the line: each byte is a byte on the line, except 0xFF, which takes
// the byte after it along: 0xFF 0xFF is the byte 0xFF, 0xFF and any other
// byte (or 0xFF at the end) a read that times out.
//
// Checked against a model of the framing written here from the protocol, not
// from the loop's code:
//  - what the plug-in sends, and when (after how many line items), is
//    exactly the greeting, the poll ENQs, the ENQ answering each DLE '?' and
//    one ACK after each frame whose length byte came, and nothing else;
//  - but a frame whose STX came within the read of the frame stored before
//    it (before that frame's ACK) and that is byte for byte that frame is
//    the panel's resend: neither handed on nor acknowledged; unless the
//    frame stored was itself the same as the one stored before it, and no
//    first read of a pass has found nothing since;
//  - each frame whose length byte came is handed on once, and the frames
//    handed on that pass acceptance and suppression are those the decoder
//    takes;
//  - a sign of life reloads the watchdog;
//  - no read or write leaves its buffer (AddressSanitizer), no undefined
//    behaviour (UBSan), no handle or memory leaks (LeakSanitizer).
// What happens to an event after that is for the other targets: its key and
// display line (fuzz_decode), its status line, files and batch hand-off
// (fuzz_output). Their file work (the detector-line filter reads the
// settings file for each event; the event files are written durably) costs
// many times what the loop costs and would set the pace of this target.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "events/decode.h"
#include "events/panel_event.h"
#include "frame/log.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "fuzz/fuzz_support.h"
#include "link/link.h"
#include "link/receive_loop.h"
#include "tests/support/fake_line.h"

namespace {

constexpr uint8_t kStx = 0x02, kEnq = 0x05, kAck = 0x06, kDle = 0x10, kQuery = '?';
constexpr uint8_t kEscape = 0xFF;

// The start-up telegrams as the panel documentation gives them.
const uint8_t kTelegram1[] = {0x02, 0x0C, 0x0A, 0xBE, 0x11, 0x00, 0x00,
                              0x80, 0x00, 0x00, 0x00, 0x01, 0x03, 0x2B};
const uint8_t kTelegram2[] = {0x02, 0x1A, 0x18, 0xBE, 0x17, 0x00, 0x01, 0x50, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x95, 0x00, 0x00, 0x00,
                              0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x93};

struct CExpectedWrite {
  size_t position;
  uint8_t byte;
};

struct CModel {
  std::vector<CExpectedWrite> writes;
  int frames = 0;
  int accepted = 0;
  bool signOfLife = false;
};

// The line as the loop sees it: the items, then reads that find nothing.
// A write's position is the number of reads done by then.
struct CModelLine {
  const std::vector<testsupport::CLineItem>& items;
  size_t i = 0;
  testsupport::CLineItem Next() {
    testsupport::CLineItem item = i < items.size() ? items[i] : testsupport::CLineItem{true, 0};
    ++i;
    return item;
  }
};

// What the model keeps from one frame to the next. A frame is STX, DATL and
// DATL bytes; a byte that came after them within the frame's read is the
// first byte of what follows.
struct CFraming {
  bool hasAfterFrame = false;
  testsupport::CLineItem afterFrame{};
  bool afterStored = false;  // afterFrame came before the stored frame's ACK
  std::vector<uint8_t> lastStored;
  bool doubt = false;
};

// A frame whose STX was read: its bytes, then stored and acknowledged, or
// dropped as the panel's resend (`early`: its STX came before the ACK of
// the frame stored before it).
void ModelFrame(CModelLine* line, bool early, const CSettings& s, CFraming* f, CModel* m) {
  testsupport::CLineItem datl = line->Next();
  if (datl.pause) return;  // no length byte: no frame, no ACK
  uint8_t body[frame::kFrameSize] = {kStx, datl.byte};
  size_t stored = 2;
  testsupport::CLineItem b = line->Next();
  if (!b.pause) {
    body[stored++] = b.byte;
    for (int k = 0; k < datl.byte; ++k) {
      testsupport::CLineItem more = line->Next();
      if (more.pause) break;
      body[stored++] = more.byte;
    }
  }
  if (stored == static_cast<size_t>(datl.byte) + 3) {
    f->afterFrame = {false, body[--stored]};
    body[stored] = 0;
    f->hasAfterFrame = true;
  }
  const std::vector<uint8_t> sent(body, body + stored);
  const bool same = sent == f->lastStored;
  f->afterStored = !(early && !f->doubt && same);
  if (!f->afterStored) return;  // the resend
  if (same) f->doubt = true;
  f->lastStored = sent;
  ++m->frames;
  if (fuzz::ModelAccepts(body, s)) ++m->accepted;
  m->writes.push_back({line->i, kAck});
}

CModel Model(const std::vector<testsupport::CLineItem>& items, const CSettings& s) {
  CModel m;
  // Room for the greeting and one write per item, so that the common input
  // grows the list at most once.
  m.writes.reserve(sizeof kTelegram1 + sizeof kTelegram2 + items.size());
  if (s.SendInit == 1) {
    for (uint8_t b : kTelegram1) m.writes.push_back({0, b});
    for (uint8_t b : kTelegram2) m.writes.push_back({0, b});
  } else {
    m.writes.push_back({0, kEnq});
  }
  // The harness runs passes while an item is left unread or the byte after
  // a frame unhandled.
  CModelLine line{items};
  // No watchdog thread runs, so the poll counter stays 0: a poll ENQ on
  // every pass when the interval is 0 or less, else never.
  const bool pollEveryPass = s.EnqIntervalSec <= 0;
  CFraming f;
  while (line.i < items.size() || f.hasAfterFrame) {
    if (pollEveryPass) m.writes.push_back({line.i, kEnq});
    const bool early = f.hasAfterFrame && f.afterStored;
    testsupport::CLineItem first = f.hasAfterFrame ? f.afterFrame : line.Next();
    f.hasAfterFrame = false;
    if (first.pause) f.doubt = false;
    if (first.pause) continue;
    if (first.byte == kEnq) {
      m.signOfLife = true;
    } else if (first.byte == kDle) {
      testsupport::CLineItem q = line.Next();
      if (!q.pause && q.byte == kQuery) {
        m.writes.push_back({line.i, kEnq});
        m.signOfLife = true;
      }
    } else if (first.byte == kStx) {
      ModelFrame(&line, early, s, &f, &m);
    }
  }
  return m;
}

std::vector<testsupport::CLineItem> ParseLine(const uint8_t* data, size_t size) {
  std::vector<testsupport::CLineItem> items;
  items.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != kEscape) {
      items.push_back({false, data[i]});
    } else if (i + 1 < size && data[i + 1] == kEscape) {
      items.push_back({false, kEscape});
      ++i;
    } else {
      items.push_back({true, 0});
      ++i;
    }
  }
  return items;
}

// The frames are decoded as HandleTelegram decodes them in the module; the
// log lines are only checked, the day log's file being the log's own tests'
// business.
class CFuzzSink : public panellink::CFrameSink {
 public:
  bool HandFrame(const unsigned char* frame) override {
    ++frames;
    CPanelEvent event{};
    if (DecodeTelegram(frame, &event)) ++accepted;
    return true;
  }
  void RenewLog(int*) override {}
  void WriteLog(const char* line, unsigned size) override {
    if (line == nullptr || size == 0 || line[size - 1] != '\n') std::abort();
  }
  void ShowStatus(const char* text) override {
    if (text == nullptr || text[0] == '\0') std::abort();
  }
  int frames = 0;
  int accepted = 0;
};

testsupport::CFakeClock* g_clock = nullptr;
testsupport::CFakeLine* g_line = nullptr;
CFuzzSink* g_sink = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::EnterScratchDir(argc, argv);
  fuzz::UseModuleNames();
  // Made once and never freed, as PortThread makes its port.
  g_clock = new testsupport::CFakeClock;
  g_line = new testsupport::CFakeLine(g_clock);
  g_sink = new CFuzzSink;
  panellink::Port.store(g_line);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t head = size < fuzz::kSettingsBytes ? size : fuzz::kSettingsBytes;
  fuzz::FillSettings(data, head, &Settings);
  // The record as LoadSettings leaves it: placing settings inside the
  // telegram.
  frame::ClampPlacing(&Settings, nullptr, nullptr);
  std::vector<testsupport::CLineItem> items = ParseLine(data + head, size - head);
  const CModel model = Model(items, Settings);

  constexpr int32_t kUntouched = -7;
  WatchdogCounter.store(kUntouched);
  SecondsSinceEnq.store(0);
  g_line->SetArrivals(std::move(items));
  g_clock->Reset();
  g_sink->frames = 0;
  g_sink->accepted = 0;

  panellink::CReceiveLoop loop(g_line, g_clock, g_sink);
  loop.Start();
  while (g_line->ArrivalsLeft() || loop.HoldsByte()) loop.Pass();

  const std::vector<testsupport::CLineWrite>& got = g_line->Writes();
  bool same = got.size() == model.writes.size();
  for (size_t k = 0; same && k < got.size(); ++k)
    same = got[k].byte == model.writes[k].byte && got[k].reads == model.writes[k].position;
  if (!same) {
    std::fprintf(stderr, "line output differs from the model (%zu writes, %zu expected):\n",
                 got.size(), model.writes.size());
    for (size_t k = 0; k < got.size() || k < model.writes.size(); ++k) {
      std::fprintf(stderr, "  %3zu: ", k);
      if (k < got.size()) std::fprintf(stderr, "got %02X@%zu ", got[k].byte, got[k].reads);
      if (k < model.writes.size())
        std::fprintf(stderr, "want %02X@%zu", model.writes[k].byte, model.writes[k].position);
      std::fprintf(stderr, "\n");
    }
    std::abort();
  }

  if (g_sink->frames != model.frames) {
    std::fprintf(stderr, "%d frames handed on, %d expected\n", g_sink->frames, model.frames);
    std::abort();
  }

  if (g_sink->accepted != model.accepted) {
    std::fprintf(stderr, "%d frames decoded of %d handed on, %d expected\n", g_sink->accepted,
                 g_sink->frames, model.accepted);
    std::abort();
  }

  int64_t reload = static_cast<int64_t>(Settings.Timeout) * 120;
  const int32_t expected = (Settings.WatchDogActive != 0 && model.signOfLife)
                               ? static_cast<int32_t>(reload > INT32_MAX   ? INT32_MAX
                                                      : reload < INT32_MIN ? INT32_MIN
                                                                           : reload)
                               : kUntouched;
  if (WatchdogCounter.load() != expected) {
    std::fprintf(stderr, "watchdog counter %d, expected %d\n", WatchdogCounter.load(), expected);
    std::abort();
  }
  // What this input made goes with it: libFuzzer runs an input once more,
  // and then a leak check, whenever it ends with more allocations than
  // frees, and the line's buffers would otherwise live on into the next
  // input.
  g_line->SetArrivals({});
  return 0;
}
