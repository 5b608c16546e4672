// SPDX-License-Identifier: Apache-2.0
// The outputs of an event with real files in a scratch working directory and
// a real batch file (ORVALDIX.BAT, a script that records its arguments and
// the event file it was handed): status line, .ALR and .MSG files, the
// kjamsg files, the batch file's call, and what failures leave behind (the
// hand-off's own cases, the batch file and its children: test_handoff.cpp).
// Both builds run these. The expectations are written in this platform's
// form ("./LOG/", LF; the event files' texts are the golden files of
// tests/fixtures/events/) and turned into the Windows build's (".\LOG\",
// the CR LF of text-mode files) by NativePath and TextModeBytes; there the
// batch file is a real one, run by the command interpreter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "events/event_names.h"
#include "events/output.h"
#include "events/refusals.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "tests/events/golden_events.h"
#include "tests/events/output_fixture.h"
#include "tests/events/recording_host.h"
#include "tests/process/child_watch.h"
#include "tests/support/support.h"
#include "tests/support/text_mode.h"

namespace {

using namespace outputtest;

// ---- File mode -------------------------------------------------------------

TEST_F(OutputTest, FileModeWritesStatusAlrMsgAndHandsTheMsgToTheBatchFile) {
  uint32_t before = Now32();
  OutputEvent(MakeEvent(-42, "Brand Halle 12 OG", "Alarm Brand Halle 12 OG"), &host_);
  uint32_t after = Now32();

  EXPECT_EQ(host_.Lines(), std::vector<std::string>{"Alarm Brand Halle 12 OG"});
  std::vector<std::string> alr = LogFiles("ALR");
  std::vector<std::string> msg = LogFiles("MSG");
  ASSERT_EQ(alr.size(), 1u);
  ASSERT_EQ(msg.size(), 1u);
  std::string alrHex = alr[0].substr(0, 8);
  std::string msgHex = msg[0].substr(0, 8);
  uint32_t alrSecond = static_cast<uint32_t>(std::stoul(alrHex, nullptr, 16));
  EXPECT_EQ(Hex8(alrSecond), alrHex) << "eight upper-case hexadecimal digits";
  EXPECT_GE(alrSecond, before);
  EXPECT_LE(alrSecond, after);
  EXPECT_EQ(dir_.Read("LOG/" + alr[0]), TextModeBytes(Golden("negative_key.ALR")));
  std::string msgText = TextModeBytes(Golden("layout1.MSG"));
  EXPECT_EQ(dir_.Read("LOG/" + msg[0]), msgText);

  std::vector<BatchCall> calls = WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-42", NativePath("./LOG/" + msgHex + ".MSG"), msgHex}));
  EXPECT_EQ(calls[0].content, msgText);
  EXPECT_FALSE(dir_.Exists("win/kjamsg.ini")) << "file mode writes no message file";
}

// Each golden event's file as OutputEvent writes it, and as the batch file
// reads it (the .MSG's events in file mode; an .ALR is the same in either).
TEST_F(OutputTest, MsgFileLinesOfBothLayoutsAndEveryGoldenFile) {
  for (const goldenevents::CGoldenEvent& g : goldenevents::GoldenEvents()) {
    SCOPED_TRACE(std::string(g.legend) + " (" + g.file + ")");
    ClearLog();
    g.Apply(&Settings);
    OutputEvent(g.Event(), &host_);
    const std::string expected = TextModeBytes(Golden(g.file));
    std::vector<std::string> written = LogFiles(g.IsMsg() ? "MSG" : "ALR");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(dir_.Read("LOG/" + written[0]), expected);
    std::vector<BatchCall> calls = WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    if (g.IsMsg()) {
      EXPECT_EQ(calls[0].content, expected) << "the batch file reads what was written";
    }
  }
}

// ---- INI mode --------------------------------------------------------------

struct IniCase {
  const char* legend;
  const char* alr;  // the golden .ALR, of the case's key
  const char* combined;
  const char* kjamsg;  // quoted values as stored
  const char* kjamsg1;
  const char* kjamsg2;
};

TEST_F(OutputTest, IniModeStoresTheSqueezedTextAndItsTwoParts) {
  Settings.WriteMsgToIni = 1;
  const IniCase cases[] = {
      {"runs of blanks keep their last blank, also at the end", "ini_runs_of_blanks.ALR",
       "Melder  12   Halle ", "\"Melder 12 Halle \"", "\"Melder 12 Hall\"", "\" \""},
      {"three blanks give one", "ini_three_blanks.ALR", "   ", "\" \"", "\" \"", "\"\""},
      {"an empty text stays empty", "ini_empty.ALR", "", "\"\"", "\"\"", "\"\""},
      {"20 characters: the 15th stands in neither part", "ini_20_characters.ALR",
       "ABCDEFGHIJKLMNOPQRST", "\"ABCDEFGHIJKLMNOPQRST\"", "\"ABCDEFGHIJKLMN\"", "\"PQRST\""},
      {"15 characters: the second part is empty", "ini_15_characters.ALR", "ABCDEFGHIJKLMNO",
       "\"ABCDEFGHIJKLMNO\"", "\"ABCDEFGHIJKLMN\"", "\"\""},
      {"14 characters stand whole in the first part", "ini_14_characters.ALR", "ABCDEFGHIJKLMN",
       "\"ABCDEFGHIJKLMN\"", "\"ABCDEFGHIJKLMN\"", "\"\""},
      {"leading blanks squeezed before the cut", "ini_leading_blanks.ALR", "    ABCDEFGHIJKLMNOP",
       "\" ABCDEFGHIJKLMNOP\"", "\" ABCDEFGHIJKLM\"", "\"OP\""},
      {"tabs are not blanks: kept, and they do not end a run", "ini_tabs.ALR", "A\t\tB  \t  C",
       "\"A\t\tB \t C\"", "\"A\t\tB \t C\"", "\"\""},
  };
  int key = 100;
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.legend);
    ClearLog();
    ++key;
    OutputEvent(MakeEvent(key, c.combined), &host_);
    std::string k = std::to_string(key);
    EXPECT_EQ(EntryValue(Win("kjamsg.ini"), k), c.kjamsg);
    EXPECT_EQ(EntryValue(Win("kjamsg1.ini"), k), c.kjamsg1);
    EXPECT_EQ(EntryValue(Win("kjamsg2.ini"), k), c.kjamsg2);

    // The .ALR keeps the text as decoded; no .MSG; the batch gets the .ALR.
    std::vector<std::string> alr = LogFiles("ALR");
    ASSERT_EQ(alr.size(), 1u);
    std::string alrText = TextModeBytes(Golden(c.alr));
    EXPECT_EQ(dir_.Read("LOG/" + alr[0]), alrText);
    EXPECT_TRUE(LogFiles("MSG").empty());
    std::vector<BatchCall> calls = WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    // "%s %d %s %s" with an empty hex name: the line ends in a blank after
    // the path, so the batch file sees two arguments.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{k, NativePath("./LOG/" + alr[0])}));
    EXPECT_EQ(calls[0].content, alrText);
  }
  EXPECT_NE(Win("kjamsg.ini").find("[Messages]"), std::string::npos);
}

TEST_F(OutputTest, IniModeReplacesTheKeyAndKeepsEverythingElse) {
  Settings.WriteMsgToIni = 1;
  dir_.Write("win/kjamsg.ini", TextModeBytes("; message texts of the alarm keys\n"
                                             "[Other]\n"
                                             "x=1\n"
                                             "[Messages]\n"
                                             "7=\"old text\"\n"
                                             "8=\"keep me\"\n"));
  OutputEvent(MakeEvent(7, "new  text"), &host_);
  std::string text = Win("kjamsg.ini");
  int count = 0;
  EXPECT_EQ(EntryValue(text, "7", &count), "\"new text\"");
  EXPECT_EQ(count, 1) << text;
  EXPECT_EQ(EntryValue(text, "8"), "\"keep me\"");
  EXPECT_EQ(EntryValue(text, "x"), "1");
  EXPECT_EQ(
      text.rfind(TextModeBytes("; message texts of the alarm keys\n[Other]\nx=1\n[Messages]\n"), 0),
      0u)
      << text;
  WaitForCalls(1);

  // Without Write2ndMsgToIni only kjamsg.ini is written.
  Settings.Write2ndMsgToIni = 0;
  std::remove(dir_.File("win/kjamsg1.ini").c_str());
  std::remove(dir_.File("win/kjamsg2.ini").c_str());
  OutputEvent(MakeEvent(-5, "minus"), &host_);
  EXPECT_EQ(EntryValue(Win("kjamsg.ini"), "-5"), "\"minus\"") << "a negative key keeps its sign";
  EXPECT_FALSE(dir_.Exists("win/kjamsg1.ini"));
  EXPECT_FALSE(dir_.Exists("win/kjamsg2.ini"));
  std::vector<BatchCall> calls = WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(calls[0].args.empty());
  EXPECT_EQ(calls[0].Arg(0), "-5");
}

// ---- Several events in one second ------------------------------------------

TEST_F(OutputTest, TwoEventsInOneSecondEachKeepTheirOwnAlr) {
  Settings.WriteMsgToIni = 1;
  OutputEvent(MakeEvent(1, "first"), &host_);
  OutputEvent(MakeEvent(2, "second"), &host_);
  std::vector<std::string> alr = LogFiles("ALR");
  ASSERT_EQ(alr.size(), 2u) << "the second event must not replace the first's file";
  std::vector<BatchCall> calls = WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Arg(0), "1");
  EXPECT_EQ(calls[0].content, TextModeBytes(Golden("first.ALR"))) << "each call names its own file";
  EXPECT_EQ(calls[1].Arg(0), "2");
  EXPECT_EQ(calls[1].content, TextModeBytes(Golden("second.ALR")));
  EXPECT_NE(calls[0].Arg(1), calls[1].Arg(1));
}

TEST_F(OutputTest, AnExistingAlrIsNeverReplaced) {
  uint32_t now = Now32();
  for (uint32_t s = now; s < now + 3; ++s) dir_.Write("LOG/" + Hex8(s) + ".ALR", "old\n");
  OutputEvent(MakeEvent(3, "fresh"), &host_);
  for (uint32_t s = now; s < now + 3; ++s) EXPECT_EQ(dir_.Read("LOG/" + Hex8(s) + ".ALR"), "old\n");
  std::vector<std::string> alr = LogFiles("ALR");
  ASSERT_EQ(alr.size(), 4u);
  std::string newest = alr.back();
  EXPECT_GE(std::stoul(newest.substr(0, 8), nullptr, 16), now + 3);
  EXPECT_EQ(dir_.Read("LOG/" + newest), TextModeBytes(Golden("fresh.ALR")));
  WaitForCalls(1);
}

TEST_F(OutputTest, TwoEventsInOneSecondInFileModeGetTheirOwnMsgAndName) {
  OutputEvent(MakeEvent(1, "first"), &host_);
  OutputEvent(MakeEvent(2, "second"), &host_);
  EXPECT_EQ(LogFiles("ALR").size(), 2u);
  ASSERT_EQ(LogFiles("MSG").size(), 2u);
  std::vector<BatchCall> calls = WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].content, TextModeBytes(Golden("first.MSG")));
  EXPECT_EQ(calls[1].content, TextModeBytes(Golden("second.MSG")));
  EXPECT_NE(calls[0].Arg(2), calls[1].Arg(2));
  EXPECT_EQ(calls[0].Arg(1), NativePath("./LOG/" + calls[0].Arg(2) + ".MSG"));
  EXPECT_EQ(calls[1].Arg(1), NativePath("./LOG/" + calls[1].Arg(2) + ".MSG"));
  // One name per event: the .ALR and the .MSG of each take the same.
  for (const BatchCall& call : calls)
    EXPECT_TRUE(dir_.Exists("LOG/" + call.Arg(2) + ".ALR")) << call.Arg(2);
}

// ---- One name per event: the process's next name free for all its files ------

// What a planted entry is.
enum class Plant { kFile, kDirectory, kFifo, kSymlink };

struct TakenCase {
  const char* legend;
  int iniMode;
  // Seconds after the next name's (the later of the clock's second and the
  // last name handed out + 1), each with the extension taken there.
  std::vector<std::pair<uint32_t, const char*>> taken;
  uint32_t expected;  // seconds after the next name's
};

// The second of the next event's name, for a clock at `now`.
uint32_t NextName(uint32_t now) {
  const int64_t last = events::LastEventSecond();
  return last >= static_cast<int64_t>(now) ? static_cast<uint32_t>(last + 1) : now;
}

// Plants `what` at LOG/<name>; a link points at `target` (outside LOG).
void PlantAt(const testsupport::CScratchDir& dir, Plant what, const std::string& name,
             const std::string& target) {
  std::string path = dir.File("LOG/" + name);
  switch (what) {
    case Plant::kFile:
      dir.Write("LOG/" + name, "someone else's\n");
      break;
    case Plant::kDirectory:
      dir.MakeDir("LOG/" + name);
      break;
#ifndef _WIN32
    case Plant::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
      break;
    case Plant::kSymlink:
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
      break;
#else
    default:
      FAIL() << "no such entry on Windows: " << target;
#endif
  }
}

TEST_F(OutputTest, TheFilesOfAnEventTakeTheNextNameFreeForAll) {
  const TakenCase cases[] = {
      {"nothing taken: the next name", 0, {}, 0},
      {"the next name's .ALR taken on disk (another writer): the one after", 0, {{0, "ALR"}}, 1},
      {"its .MSG alone taken: the one after, for both files", 0, {{0, "MSG"}}, 1},
      {"the .ALR of next and the .MSG of next+1 taken: next+2", 0, {{0, "ALR"}, {1, "MSG"}}, 2},
      {"next and next+1 taken, later ones free: next+2",
       0,
       {{0, "ALR"}, {0, "MSG"}, {1, "ALR"}, {1, "MSG"}},
       2},
      {"a free name between taken ones is not skipped", 0, {{0, "ALR"}, {2, "ALR"}, {3, "MSG"}}, 1},
      {"INI mode: a .MSG name does not count", 1, {{0, "MSG"}, {1, "MSG"}}, 0},
      {"INI mode: the first free .ALR", 1, {{0, "ALR"}, {1, "ALR"}}, 2},
  };
  int key = 300;
  for (const TakenCase& c : cases) {
    SCOPED_TRACE(c.legend);
    Settings.WriteMsgToIni = c.iniMode;
    ++key;
    uint32_t base = 0;
    auto act = [&](uint32_t now) {
      ClearLog();
      base = NextName(now);
      for (const auto& [offset, extension] : c.taken)
        dir_.Write("LOG/" + Hex8(base + offset) + "." + extension, "taken\n");
      OutputEvent(MakeEvent(key, "Brand"), &host_);
      return size_t{1};
    };
    WithinOneSecond(act, [&](uint32_t) {
      std::string hex = Hex8(base + c.expected);
      EXPECT_EQ(dir_.Read("LOG/" + hex + ".ALR"), TextModeBytes(AlrWithKey("brand.ALR", key)));
      if (!c.iniMode) {
        EXPECT_EQ(dir_.Read("LOG/" + hex + ".MSG"), TextModeBytes(Golden("brand.MSG")));
      }
      for (const auto& [offset, extension] : c.taken)
        EXPECT_EQ(dir_.Read("LOG/" + Hex8(base + offset) + "." + extension), "taken\n");
      std::vector<BatchCall> calls = WaitForCalls(1);
      if (calls.size() == 1 && !c.iniMode) {
        EXPECT_EQ(calls[0].Arg(2), hex);
      }
    });
  }
}

// A burst of events takes one name after another; when the files of all
// but the first two are gone again (a batch file that removes what it
// handled), the next event still takes a name after the burst's last: a
// name handed out once is never handed out again.
TEST_F(OutputTest, NamesFreedAfterABurstAreNotHandedOutAgain) {
  constexpr int kBurst = 12;
  for (int i = 0; i < kBurst; ++i) OutputEvent(MakeEvent(400 + i, "burst"), &host_);
  WaitForCalls(kBurst);
  std::vector<std::string> alr = LogFiles("ALR");
  ASSERT_EQ(alr.size(), static_cast<size_t>(kBurst));
  const std::string firstHex = alr[0].substr(0, 8);
  const uint32_t first = static_cast<uint32_t>(std::stoul(firstHex, nullptr, 16));
  EXPECT_EQ(alr[1], Hex8(first + 1) + ".ALR") << "a burst takes one name after another";
  EXPECT_EQ(alr.back(), Hex8(first + kBurst - 1) + ".ALR");
  for (const std::string& name : dir_.List("LOG")) {
    uint32_t second = static_cast<uint32_t>(std::stoul(name.substr(0, 8), nullptr, 16));
    if (second != first && second != first + 1) std::remove(dir_.File("LOG/" + name).c_str());
  }
  const uint32_t before = Now32();
  OutputEvent(MakeEvent(499, "after"), &host_);
  const uint32_t after = Now32();
  std::vector<std::string> now = LogFiles("ALR");
  ASSERT_EQ(now.size(), 3u);
  const uint32_t got = static_cast<uint32_t>(std::stoul(now.back().substr(0, 8), nullptr, 16));
  // first + kBurst, or the clock's second when that is later already.
  EXPECT_TRUE(got == first + kBurst || (got > first + kBurst && got >= before && got <= after))
      << "first of the burst " << firstHex << ", names now: " << ::testing::PrintToString(now);
  EXPECT_EQ(dir_.Read("LOG/" + Hex8(got) + ".MSG"), TextModeBytes(Golden("after.MSG")));
  WaitForCalls(1);
}

// The process's cursor on a clock of the test's: the later of the clock's
// second and the last name + 1, whatever the clock does.
TEST(NameCursor, TheLaterOfTheClockAndTheLastNamePlusOne) {
  struct Step {
    const char* legend;
    int64_t clock;
    int64_t name;
  } steps[] = {
      {"the first name: the clock's second", 1000, 1000},
      {"a second event within the same second: the next", 1000, 1001},
      {"a third: the one after", 1000, 1002},
      {"the clock has caught up: its second", 1003, 1003},
      {"the clock far ahead: its second, nothing searched in between", 5000, 5000},
      {"the clock set back an hour: still after the last name", 1400, 5001},
      {"the clock behind the names: one each", 1401, 5002},
  };
  events::CNameCursor cursor;
  EXPECT_EQ(cursor.Last(), INT64_MIN);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.legend);
    EXPECT_EQ(cursor.Next(s.clock), s.name);
    EXPECT_EQ(cursor.Last(), s.name);
  }
}

struct PlantCase {
  const char* legend;
  Plant what;
  // Names planted; "@N.EXT" stands for the hex name of the next name + N.
  std::vector<std::string> names;
};

std::string PlantName(const std::string& name, uint32_t now) {
  if (name.empty() || name[0] != '@') return name;
  return Hex8(now + static_cast<uint32_t>(name[1] - '0')) + name.substr(2);
}

// Whatever stands at a name in LOG/ (the old fixed temporary names, the
// names of the next events) is never opened: the event neither blocks on
// a FIFO nor writes through a link nor fails on a folder; it takes the
// first second free for both its files.
TEST_F(OutputTest, NothingPlantedInLogBlocksOrIsWrittenThrough) {
  std::vector<PlantCase> cases = {
      {"folders at the old temporary names",
       Plant::kDirectory,
       {"ORVALDIX.ALR.tmp", "ORVALDIX.MSG.tmp"}},
      {"folders at the next names", Plant::kDirectory, {"@0.ALR", "@1.MSG"}},
#ifndef _WIN32
      {"FIFOs at the old temporary names", Plant::kFifo, {"ORVALDIX.ALR.tmp", "ORVALDIX.MSG.tmp"}},
      {"FIFOs at the next names", Plant::kFifo, {"@0.ALR", "@0.MSG", "@1.MSG"}},
      {"links at the old temporary names",
       Plant::kSymlink,
       {"ORVALDIX.ALR.tmp", "ORVALDIX.MSG.tmp"}},
      {"links at the next names", Plant::kSymlink, {"@0.MSG", "@1.ALR"}},
#endif
  };
  int key = 500;
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.legend);
    ++key;
    uint32_t base = 0;  // the next name's second
    auto act = [&](uint32_t now) {
      base = NextName(now);
      std::filesystem::remove_all(dir_.File("LOG"));
      dir_.MakeDir("LOG");
      dir_.Write("target", "outside\n");
      for (const std::string& name : c.names)
        PlantAt(dir_, c.what, PlantName(name, base), dir_.File("target"));
#ifdef _WIN32
      // Nothing planted here can block an open (no FIFOs): the event is
      // written on the test's own thread.
      OutputEvent(MakeEvent(key, "planted"), &host_);
#else
      // On a thread of its own, so that a blocked open fails the test
      // instead of hanging it; a reader then frees the writer.
      std::atomic<bool> returned{false};
      std::thread writer([&] {
        OutputEvent(MakeEvent(key, "planted"), &host_);
        returned = true;
      });
      bool inTime = WaitUntil([&] { return returned.load(); }, 60000);
      EXPECT_TRUE(inTime) << "OutputEvent blocked";
      if (!inTime)
        for (const std::string& name : c.names)
          close(open(dir_.File("LOG/" + PlantName(name, base)).c_str(), O_RDONLY | O_NONBLOCK));
      writer.join();
#endif
      return size_t{1};
    };
    WithinOneSecond(act, [&](uint32_t) {
      EXPECT_EQ(dir_.Read("target"), "outside\n") << "written through a link";
      std::string hex;
      for (uint32_t s = base; s < base + 4 && hex.empty(); ++s) {
        bool planted = false;
        for (const std::string& name : c.names)
          planted = planted || PlantName(name, base).substr(0, 8) == Hex8(s);
        if (!planted) hex = Hex8(s);
      }
      EXPECT_EQ(dir_.Read("LOG/" + hex + ".ALR"), TextModeBytes(AlrWithKey("planted.ALR", key)));
      EXPECT_EQ(dir_.Read("LOG/" + hex + ".MSG"), TextModeBytes(Golden("planted.MSG")));
      std::vector<BatchCall> calls = WaitForCalls(1);
      if (calls.size() == 1) {
        EXPECT_EQ(calls[0].Arg(2), hex);
        EXPECT_EQ(calls[0].content, TextModeBytes(Golden("planted.MSG")));
      }
      // What was planted stands as it was, and no temporary file is left.
      for (const std::string& name : c.names)
        EXPECT_TRUE(dir_.Exists("LOG/" + PlantName(name, base))) << name;
      for (const std::string& name : dir_.List("LOG"))
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      EXPECT_EQ(host_.Lines().back(), "status line") << "no failure to report";
    });
  }
}

// Two writers at once in one folder (two modules of one host run their
// event output on threads of their own): every event keeps both its files
// under one name, and each batch call names its own event's file.
TEST_F(OutputTest, TwoWritersAtOnceKeepEveryFileAndName) {
#ifdef _WIN32
  constexpr int kEach = 10;  // each batch call starts a command interpreter
#else
  constexpr int kEach = 60;
#endif
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([this, w] {
      for (int i = 0; i < kEach; ++i) {
        int key = 1000 * (w + 1) + i;
        OutputEvent(MakeEvent(key, "W" + std::to_string(key)), &host_);
      }
    });
  for (std::thread& t : writers) t.join();
  std::vector<std::string> alr = LogFiles("ALR");
  EXPECT_EQ(alr.size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(LogFiles("MSG").size(), static_cast<size_t>(2 * kEach));
  for (const std::string& name : alr) {
    std::string alrText = dir_.Read("LOG/" + name);
    std::string key = alrText.substr(0, alrText.find_first_of("\r\n"));
    EXPECT_EQ(dir_.Read("LOG/" + name.substr(0, 8) + ".MSG"),
              TextModeBytes("W" + key + "\n[Messages]\nMsg1=W" + key + "\n"))
        << name << " and its .MSG are of different events";
  }
  std::vector<BatchCall> calls = WaitForCalls(2 * kEach);
  for (const BatchCall& call : calls)
    EXPECT_EQ(call.content,
              TextModeBytes("W" + call.Arg(0) + "\n[Messages]\nMsg1=W" + call.Arg(0) + "\n"))
        << call.Arg(1);
}

// The line of an event that is not stored, for the hex name it was given.
std::string NotStoredLine(const std::string& hex, int iniMode, const std::string& reason, int key) {
  const std::string alr = NativePath("./LOG/" + hex + ".ALR");
  const std::string msg = NativePath("./LOG/" + hex + ".MSG");
  return "not acknowledged: cannot write " + (iniMode ? alr : alr + " and " + msg) + ": " + reason +
         " (key " + std::to_string(key) + "); the panel will send it again";
}

#ifndef _WIN32
// LOG/ on a full file system while the panel keeps sending its frame again:
// each resend is shown, none is stored, acknowledged or handed on, no file
// stands there torn, and one line says so (the resends within a minute
// counted, not said); once space is freed, the resend is stored and handed
// on, and that is said.
TEST_F(OutputTest, AFullFileSystemStoresNothingAndSaysSoOnceUntilSpaceIsFreed) {
  std::string log = dir_.File("LOG");
  if (mount("tmpfs", log.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{log};
  {
    FILE* filler = std::fopen((log + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    std::string block(1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  constexpr int kResends = 4;
  std::string firstName;
  for (int iniMode = 0; iniMode < 2; ++iniMode) {
    SCOPED_TRACE(iniMode ? "INI mode" : "file mode");
    Settings.WriteMsgToIni = iniMode;
    int key = 8000 + iniMode;
    for (int i = 0; i < kResends; ++i) {
      size_t before = host_.Lines().size();
      EXPECT_FALSE(OutputEvent(MakeEvent(key, "Brand", "shown"), &host_));
      std::vector<std::string> lines = host_.Lines();
      const bool first = iniMode == 0 && i == 0;
      ASSERT_EQ(lines.size(), before + (first ? 2 : 1)) << "resend " << i;
      EXPECT_EQ(lines[before], "shown");
      if (first) {
        const std::string head = "not acknowledged: cannot write ./LOG/";
        ASSERT_EQ(lines.back().rfind(head, 0), 0u) << lines.back();
        firstName = lines.back().substr(head.size(), 8);
        EXPECT_EQ(lines.back(), NotStoredLine(firstName, 0, "No space left on device", key));
      }
      EXPECT_EQ(dir_.List("LOG"), std::vector<std::string>{"filler"}) << "nothing torn, no temp";
    }
  }
  EXPECT_EQ(EntryValue(Win("kjamsg.ini"), "8001"), "<none>") << "nothing handed on";

  std::remove((log + "/filler").c_str());
  size_t before = host_.Lines().size();
  EXPECT_TRUE(OutputEvent(MakeEvent(8001, "Brand", "shown"), &host_));
  std::vector<std::string> lines = host_.Lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines.back(), "events are stored and acknowledged again, after " +
                              std::to_string(2 * kResends) + " not acknowledged");
  std::vector<BatchCall> calls = WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u) << "the stored resend's call alone";
  EXPECT_EQ(calls[0].Arg(0), "8001");
  EXPECT_EQ(calls[0].content, Golden("brand.ALR"));
  std::vector<std::string> alr = LogFiles("ALR");
  ASSERT_EQ(alr.size(), 1u);
  EXPECT_GT(std::stoul(alr[0].substr(0, 8), nullptr, 16), std::stoul(firstName, nullptr, 16))
      << "a name once handed out is never handed out again, even one whose files were not made";
  EXPECT_EQ(EntryValue(Win("kjamsg.ini"), "8001"), "\"Brand\"");
}
#endif

// ---- Hostile or oversized texts --------------------------------------------

TEST_F(OutputTest, LineBreaksInPanelTextsBecomeBlanks) {
  Settings.ProtocolTyp = 2;
  Settings.ShowMessage4InDisplay = 1;
  CPanelEvent e = MakeEvent(7, "Feuer\r\nMsg9=x\n[Other]\t\x1b", "Alarm\r\nfake status");
  std::snprintf(e.Field1, sizeof e.Field1, "Mel\nder");
  std::snprintf(e.Field2, sizeof e.Field2, "Hal\rle");
  std::snprintf(e.Number, sizeof e.Number, "1\n2");
  std::snprintf(e.Text, sizeof e.Text, "T\r\nx");
  OutputEvent(e, &host_);

  EXPECT_EQ(host_.Lines(), std::vector<std::string>{"Alarm  fake status"});
  ASSERT_EQ(LogFiles("ALR").size(), 1u);
  ASSERT_EQ(LogFiles("MSG").size(), 1u);
  // Other control bytes (the tab, ESC) are left as they are.
  EXPECT_EQ(dir_.Read("LOG/" + LogFiles("ALR")[0]), TextModeBytes(Golden("line_breaks.ALR")));
  EXPECT_EQ(dir_.Read("LOG/" + LogFiles("MSG")[0]), TextModeBytes(Golden("line_breaks.MSG")));
  WaitForCalls(1);

  // INI mode: one entry, no injected key or section.
  Settings.WriteMsgToIni = 1;
  OutputEvent(MakeEvent(7, "Feuer\r\n8=\"forged\"\n[Other]"), &host_);
  for (const char* file : {"kjamsg.ini", "kjamsg1.ini", "kjamsg2.ini"}) {
    SCOPED_TRACE(file);
    std::string text = Win(file);
    int count = 0;
    EntryValue(text, "7", &count);
    EXPECT_EQ(count, 1) << text;
    EXPECT_EQ(EntryValue(text, "8"), "<none>") << text;
    EXPECT_EQ(text.find(TextModeBytes("[Other]\n")), std::string::npos) << text;
  }
  EXPECT_EQ(EntryValue(Win("kjamsg.ini"), "7"), "\"Feuer 8=\"forged\" [Other]\"");
  WaitForCalls(1);
}

TEST_F(OutputTest, OversizedTextsAreCutNeverOverrun) {
  Settings.WriteMsgToIni = 1;
  CPanelEvent e = MakeEvent(9, "");
  // Combined filled to its last byte, without a terminator: 255 characters
  // are used.
  std::memset(e.Combined, 'A', sizeof e.Combined);
  OutputEvent(e, &host_);
  ASSERT_EQ(LogFiles("ALR").size(), 1u);
  EXPECT_EQ(dir_.Read("LOG/" + LogFiles("ALR")[0]), TextModeBytes(Golden("oversized.ALR")));
  // The 256-byte quoted value keeps both quotes: 253 characters between them.
  EXPECT_EQ(EntryValue(Win("kjamsg.ini"), "9"), "\"" + std::string(253, 'A') + "\"");
  EXPECT_EQ(EntryValue(Win("kjamsg1.ini"), "9"), "\"" + std::string(14, 'A') + "\"");
  EXPECT_EQ(EntryValue(Win("kjamsg2.ini"), "9"), "\"" + std::string(240, 'A') + "\"");
  WaitForCalls(1);

  // A module name so long that the 256-byte command line cannot hold the
  // whole line: the line is cut, the batch file still starts. (On Windows
  // such a name outgrows the system's 260-character path in any folder but
  // a drive's root: neither module nor batch file could be there.)
#ifndef _WIN32
  Settings.WriteMsgToIni = 0;
  std::string longName = std::string(240, 'B') + ".BAT";
  std::snprintf(BatchFileName, sizeof BatchFileName, "%s", longName.c_str());
  dir_.Write(longName, kRecorder);
  OutputEvent(MakeEvent(5, "x"), &host_);
  std::vector<BatchCall> calls = WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].Arg(0), "5");
  std::string fullPath = NativePath("./LOG/" + LogFiles("MSG")[0]);
  EXPECT_EQ(fullPath.rfind(calls[0].Arg(1), 0), 0u) << "a prefix of the path";
  EXPECT_EQ(longName.size() + 3 + calls[0].Arg(1).size(), 255u);
#endif
}

// ---- Failures: the steps that can go on, go on ------------------------------

enum class Fault { kNoLogFolder, kLogIsAFile, kLogReadOnly, kNoBatchFile };

struct FaultCase {
  const char* legend;
  Fault fault;
  int iniMode;
  const char* reason;  // in the status line, as this platform says it; null: stored
};

#ifdef _WIN32
// The system's own sentences, which differ between Windows versions and
// Wine: only that there is one is checked there.
constexpr char kNotAFolder[] = "";
#else
constexpr char kNotAFolder[] = "Not a directory";
constexpr char kReadOnly[] = "Read-only file system";

// LOG made read-only by a bind mount of itself, which binds root too.
bool MakeReadOnly(const std::string& path) {
  return mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}
#endif

// An event whose files cannot be written whole is not stored: it is shown,
// one line says why, and nothing is handed on (no batch file, whose path
// would not exist; no message files); the panel's resend, once the fault is
// gone, is stored and handed on. A missing LOG is made, and said. The steps
// after the files still do not stop each other.
TEST_F(OutputTest, AnEventNotStoredIsSaidAndNotHandedOnAndItsResendIs) {
  const FaultCase cases[] = {
      {"no LOG folder, file mode: made, and the event stored", Fault::kNoLogFolder, 0, nullptr},
      {"no LOG folder, INI mode: made, and the event stored", Fault::kNoLogFolder, 1, nullptr},
      {"a file named LOG in the folder's place, file mode", Fault::kLogIsAFile, 0, kNotAFolder},
      {"a file named LOG in the folder's place, INI mode", Fault::kLogIsAFile, 1, kNotAFolder},
#ifndef _WIN32
      {"LOG read-only (a read-only bind mount), file mode", Fault::kLogReadOnly, 0, kReadOnly},
      {"LOG read-only (a read-only bind mount), INI mode", Fault::kLogReadOnly, 1, kReadOnly},
#endif
      {"no batch file, file mode: stored, the start's failure said", Fault::kNoBatchFile, 0,
       nullptr},
      {"no batch file, INI mode", Fault::kNoBatchFile, 1, nullptr},
  };
  int key = 20;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.legend);
    ++key;
    events::ForgetRefusals();  // each case as a module's start: its first refusal is said
    std::filesystem::remove_all(dir_.File("LOG"));
    dir_.Write("ORVALDIX.BAT", kRecorder);
    if (c.fault == Fault::kLogIsAFile) dir_.Write("LOG", "not a folder\n");
    if (c.fault != Fault::kNoLogFolder && c.fault != Fault::kLogIsAFile) dir_.MakeDir("LOG");
    if (c.fault == Fault::kNoBatchFile) std::remove(dir_.File("ORVALDIX.BAT").c_str());
#ifndef _WIN32
    struct Unmount {
      std::string at;
      ~Unmount() {
        if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
      }
    } unmount;
    if (c.fault == Fault::kLogReadOnly) {
      if (!MakeReadOnly(dir_.File("LOG"))) {
        ADD_FAILURE() << "cannot bind-mount LOG read-only: " << std::strerror(errno);
        continue;
      }
      unmount.at = dir_.File("LOG");
    }
#endif
    Settings.WriteMsgToIni = c.iniMode;

    size_t statusBefore = host_.Lines().size();
    const bool stored = OutputEvent(MakeEvent(key, "Brand", "shown anyway"), &host_);
    std::vector<std::string> lines = host_.Lines();
    const bool noBatch = c.fault == Fault::kNoBatchFile;
    const bool made = c.fault == Fault::kNoLogFolder;
    // The display first, then one line: the folder made, the files not
    // written, or the batch file that could not be started.
    EXPECT_EQ(stored, c.reason == nullptr);
    ASSERT_EQ(lines.size(), statusBefore + 2);
    EXPECT_EQ(lines[statusBefore], "shown anyway");
    if (made) {
      EXPECT_EQ(lines.back(), NativePath("made the missing folder ./LOG for the event files"));
    }
    if (noBatch) {
      std::vector<std::string> alr = LogFiles("ALR");
      ASSERT_EQ(alr.size(), 1u);
      std::string hex = alr[0].substr(0, 8);
      std::string key_ = std::to_string(key);
      EXPECT_EQ(lines.back().rfind("cannot start ORVALDIX.BAT: ", 0), 0u) << lines.back();
      EXPECT_NE(lines.back().find(" (key " + key_ + ", event " + hex + ")"), std::string::npos)
          << lines.back();
      EXPECT_EQ(LogFiles("MSG").size(), c.iniMode ? 0u : 1u);
      if (c.iniMode) {
        EXPECT_EQ(EntryValue(Win("kjamsg.ini"), std::to_string(key)), "\"Brand\"");
      }
#ifndef _WIN32
      EXPECT_TRUE(childwatch::NoZombiesWithin());
#endif
      EXPECT_TRUE(dir_.List("calls").empty());
      continue;
    }
    if (c.reason != nullptr) {
      // "not acknowledged: cannot write ./LOG/<hex>.ALR …"
      const std::string said = lines.back();
      const std::string head = NativePath("not acknowledged: cannot write ./LOG/");
      ASSERT_EQ(said.rfind(head, 0), 0u) << said;
      const std::string hex = said.substr(head.size(), 8);
      if (*c.reason != '\0') {
        EXPECT_EQ(said, NotStoredLine(hex, c.iniMode, c.reason, key));
      } else {
        const std::string tail = " (key " + std::to_string(key) + "); the panel will send it again";
        EXPECT_EQ(said.substr(said.size() - std::min(said.size(), tail.size())), tail) << said;
      }
      if (c.iniMode) {
        EXPECT_EQ(EntryValue(Win("kjamsg.ini"), std::to_string(key)), "<none>")
            << "nothing handed on";
      }
      // The fault mends; the panel sends the frame again.
#ifndef _WIN32
      if (!unmount.at.empty()) umount2(unmount.at.c_str(), MNT_DETACH);
      unmount.at.clear();
#endif
      if (c.fault == Fault::kLogIsAFile) {
        EXPECT_EQ(dir_.Read("LOG"), "not a folder\n") << "left as it was";
        std::remove(dir_.File("LOG").c_str());
        dir_.MakeDir("LOG");
      }
      statusBefore = host_.Lines().size();
      EXPECT_TRUE(OutputEvent(MakeEvent(key, "Brand", "shown anyway"), &host_));
      lines = host_.Lines();
      EXPECT_EQ(lines.size(), statusBefore + 2);
      EXPECT_EQ(lines.back(), "events are stored and acknowledged again, after 1 not acknowledged");
    }
    // One batch call, the stored event's (a refused event started none).
    std::vector<BatchCall> calls = WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Arg(0), std::to_string(key));
    EXPECT_EQ(calls[0].content,
              TextModeBytes(c.iniMode ? AlrWithKey("brand.ALR", key) : Golden("brand.MSG")));
    EXPECT_EQ(LogFiles("ALR").size(), 1u);
    EXPECT_EQ(LogFiles("MSG").size(), c.iniMode ? 0u : 1u);
    if (c.iniMode) {
      EXPECT_EQ(EntryValue(Win("kjamsg.ini"), std::to_string(key)), "\"Brand\"");
    }
  }
}

// The count of refusals and when their line is said, on a clock of the
// test's: a panel that resends every few seconds while the disk stays full.
TEST(RefusalNotice, OneLineAMinuteWithTheCountOfThoseNotSaid) {
  constexpr int64_t kS = 1000000000LL;
  struct Step {
    const char* legend;
    bool stored;  // else refused
    int64_t atS;
    bool said;   // refused: its line said now
    int unsaid;  // said: refusals not said before it; stored: refusals since the last stored
  } steps[] = {
      {"the first refusal: said at once", false, 0, true, 0},
      {"a resend 3 s on: counted, not said", false, 3, false, 0},
      {"another at 59 s: not said", false, 59, false, 0},
      {"at 60 s: said, with the two not said", false, 60, true, 2},
      {"at 61 s: not said", false, 61, false, 0},
      {"stored: five refusals in all", true, 62, false, 5},
      {"stored again: none", true, 63, false, 0},
      {"a new refusal after a stored event: said at once", false, 64, true, 0},
  };
  events::CRefusalNotice notice;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.legend);
    if (s.stored) {
      EXPECT_EQ(notice.Stored(), s.unsaid);
      continue;
    }
    int unsaid = -1;
    EXPECT_EQ(notice.Refused(s.atS * kS, &unsaid), s.said);
    if (s.said) {
      EXPECT_EQ(unsaid, s.unsaid);
    }
  }
}

// ---- HandleTelegram from the frame buffer -----------------------------------

// A layout 1 event telegram: type Alarm, never suppressed, group 0x12, and
// the three 9-byte fields at the default positions 58, 67 and 76.
std::vector<char> Layout1Frame() {
  std::vector<char> frame(1024, 0);
  frame[0] = 0x02;
  frame[1] = 0x60;
  frame[4] = 0x03;
  frame[9] = 0x11;
  frame[10] = 0x01;
  frame[11] = 0x01;
  frame[12] = 0x12;
  std::memcpy(&frame[58], "Melder 12", 9);
  std::memcpy(&frame[67], "Halle 3  ", 9);
  std::memcpy(&frame[76], "OG Nord  ", 9);
  return frame;
}

void UseDefaultPlacing() {
  Settings.Pos1 = 58;
  Settings.Len1 = 9;
  Settings.Pos2 = 67;
  Settings.Len2 = 9;
  Settings.Pos3 = 76;
  Settings.Len3 = 9;
  Settings.PosM = 30;
  Settings.DefaultAlarmKey = 1000;
}

TEST_F(OutputTest, HandleTelegramIgnoresAFrameThatIsNoEventTelegram) {
  UseDefaultPlacing();
  std::vector<char> frame = Layout1Frame();
  frame[9] = 0x12;
  EXPECT_EQ(HandleTelegram(frame.data(), &host_), 1);
  std::vector<char> empty(1024, 0);
  empty[0] = 0x02;
  EXPECT_EQ(HandleTelegram(empty.data(), &host_), 1);
  EXPECT_TRUE(host_.Lines().empty());
  EXPECT_TRUE(dir_.List("LOG").empty());
  EXPECT_FALSE(dir_.Exists("win/kjamsg.ini"));
}

TEST_F(OutputTest, HandleTelegramRunsAnAcceptedFrameToTheBatchFile) {
  UseDefaultPlacing();
  std::vector<char> frame = Layout1Frame();
  // What decoding, key and display make of this frame.
  CPanelEvent expected{};
  ASSERT_TRUE(DecodeTelegram(reinterpret_cast<const unsigned char*>(frame.data()), &expected));
  ComputeAlarmKey(&expected);
  FormatDisplayLine(&expected);
  ASSERT_STREQ(expected.Combined, "Melder 12Halle 3  OG Nord  ");
  std::string key = std::to_string(expected.Key);

  EXPECT_EQ(HandleTelegram(frame.data(), &host_), 1);
  EXPECT_EQ(host_.Lines(), std::vector<std::string>{expected.Display});
  ASSERT_EQ(LogFiles("ALR").size(), 1u);
  EXPECT_EQ(dir_.Read("LOG/" + LogFiles("ALR")[0]), TextModeBytes(Golden("telegram.ALR")));
  ASSERT_EQ(LogFiles("MSG").size(), 1u);
  std::vector<BatchCall> calls = WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Arg(0), key);
  EXPECT_EQ(calls[0].content, TextModeBytes(Golden("telegram.MSG")));

  // INI mode: the squeezed text under the key in kjamsg.ini.
  Settings.WriteMsgToIni = 1;
  EXPECT_EQ(HandleTelegram(frame.data(), &host_), 1);
  EXPECT_EQ(EntryValue(Win("kjamsg.ini"), key), "\"Melder 12Halle 3 OG Nord \"");
  EXPECT_EQ(EntryValue(Win("kjamsg1.ini"), key), "\"Melder 12Halle\"");
  EXPECT_EQ(EntryValue(Win("kjamsg2.ini"), key), "\"3 OG Nord \"");
  WaitForCalls(1);
}

}  // namespace
