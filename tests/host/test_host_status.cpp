// SPDX-License-Identifier: Apache-2.0
// The host's status document from the host's own classes: a CCommPort on a
// pseudo-terminal and a service's status lines, counted as the host sees
// them, and the document read back by zodivev status's parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/host/zodivev.h"
#include "host/lib/port_map.h"
#include "host/lib/status_lines.h"
#include "host/lib/status_socket.h"
#include "host/zodivev/status_view.h"
#include "tests/support/support.h"

namespace {

using zodivev::statusview::CJson;

// The module a port belongs to is the file whose code made it: this test
// program.
std::string ThisProgram() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  p = p.substr(p.rfind('/') + 1);
  return p.substr(0, p.find('.'));
}

// The document as the status socket answers a client now: served from a
// scratch folder for the rest of this program.
std::string StatusDocumentNow() {
  static const testsupport::CScratchDir dir;
  static const std::string path = [] {
    std::string error;
    EXPECT_TRUE(zodivev::StartStatusSocket(dir.File("status.sock"), &error)) << error;
    return dir.File("status.sock");
  }();
  return testsupport::AskStatusSocket(path);
}

CJson Document() {
  CJson doc;
  std::string error;
  const std::string text = StatusDocumentNow();
  EXPECT_TRUE(zodivev::statusview::ParseJson(text, &doc, &error)) << error << "\n" << text;
  EXPECT_EQ(text.empty() ? '\0' : text.back(), '\n');
  return doc;
}

const CJson& Entry(const CJson& doc, const std::string& module) {
  static const CJson none;
  for (const CJson& m : doc["modules"].items)
    if (m["module"].text == module) return m;
  return none;
}

TEST(HostStatus, APortsBytesOpensAndTheModulesLinesAreCounted) {
  const std::string me = ThisProgram();
  zodivev::SetStatusHost("9.9.9 (test)", "/srv/site");
  zodivev::SetStatusModuleFile(me, "/srv/site/" + me + ".so");
  testsupport::CPtyPair line;
  zodivev::MapPort("COM7", line.slavePath());
  char mode[] = "96,N,8,1";
  auto port = std::make_unique<CCommPort>("COM7", mode);

  // Before its open: closed, nothing counted.
  CJson doc = Document();
  EXPECT_EQ(doc["schema"].number, 1);
  EXPECT_EQ(doc["host"]["version"].text, "9.9.9 (test)");
  EXPECT_EQ(doc["host"]["workdir"].text, "/srv/site");
  EXPECT_EQ(doc["host"]["pid"].number, getpid());
  EXPECT_EQ(Entry(doc, me)["file"].text, "/srv/site/" + me + ".so");
  EXPECT_EQ(Entry(doc, me)["port"]["state"].text, "closed");
  EXPECT_TRUE(Entry(doc, me)["port"]["last_read"].IsNull());
  EXPECT_TRUE(Entry(doc, me)["status"].IsNull());

  ASSERT_EQ(port->Open(0), 1);
  port->SetTimeOut(10);
  line.Write(
      std::string("\x02\x05"
                  "hello",
                  7));
  std::string got;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    char buf[64];
    int n = port->Read(buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= 7;
  }));
  char ack = 0x06;
  ASSERT_EQ(port->Write(&ack, 1, 0), 1);
  char telegram[] =
      "\x02\x03"
      "abc";
  ASSERT_EQ(port->Write(telegram, 5, 0), 5);

  // The module's lines, as its service shows them.
  CHostService service(me.c_str());
  const char* lines[] = {
      "cannot start X.BAT: No such file or directory (key 1, event 1)",
      "X.BAT 1 ./LOG/1.MSG ended with exit code 1 (key 1, event 1)",
      "X.BAT 1 ./LOG/2.MSG was killed by signal 9 (SIGKILL) (key 1, event 2)",
      "warning: cannot start X.BAT: not found; events are written but not handed on",
      "No WatchDog received -> Start alarm kjarun.cmd",
      "22.12 19:03  Mgrp:12 Alr:8000 Msg:caf\xE9"
      "!",
  };
  for (const char* text : lines) service.ShowStatus(text);

  doc = Document();
  const CJson& m = Entry(doc, me);
  const CJson& p = m["port"];
  EXPECT_EQ(p["name"].text, "COM7");
  EXPECT_EQ(p["device"].text, line.slavePath());
  EXPECT_EQ(p["state"].text, "open");
  EXPECT_TRUE(p["reason"].IsNull());
  EXPECT_EQ(p["reopens"].number, 0);
  EXPECT_EQ(p["bytes_read"].number, 7);
  EXPECT_EQ(p["bytes_written"].number, 6);
  int64_t since = 0, lastRead = 0, lastWritten = 0, now = 0;
  EXPECT_TRUE(zodivev::statusview::ParseIsoTime(p["since"].text, &since));
  EXPECT_TRUE(zodivev::statusview::ParseIsoTime(p["last_read"].text, &lastRead));
  EXPECT_TRUE(zodivev::statusview::ParseIsoTime(p["last_written"].text, &lastWritten));
  EXPECT_TRUE(zodivev::statusview::ParseIsoTime(doc["host"]["now"].text, &now));
  EXPECT_LE(since, lastRead);
  EXPECT_LE(lastRead, lastWritten);
  EXPECT_LE(lastWritten, now);
  EXPECT_TRUE(m["polling"].boolean);
  // The lone ACK after bytes came in is a frame; the telegram is not.
  EXPECT_EQ(m["frames_acked"].number, 1);
  // One event and one watchdog alarm began hand-offs; one could not be
  // started, one failed, one was killed; the warning at the start is none.
  EXPECT_EQ(m["handoffs"]["started"].number, 1);
  EXPECT_EQ(m["handoffs"]["failed"].number, 2);
  EXPECT_EQ(m["handoffs"]["killed"].number, 1);
  // The last line, with its 8-bit byte as the document's escape.
  EXPECT_EQ(m["status"]["line"].text, "22.12 19:03  Mgrp:12 Alr:8000 Msg:caf\xC3\xA9!");
  EXPECT_FALSE(m["status"]["time"].IsNull());

  // The table and the metrics of the same document.
  const std::string table = zodivev::statusview::Table(doc, now);
  EXPECT_NE(table.find("COM7"), std::string::npos) << table;
  EXPECT_NE(table.find("polling"), std::string::npos) << table;
  EXPECT_TRUE(zodivev::statusview::AllWell(doc));
  const std::string metrics = zodivev::statusview::Prometheus(&doc, "gw01-main");
  EXPECT_NE(metrics.find("zodivev_handoffs_killed_total{site=\"gw01-main\",module=\"" + me +
                         "\",port=\"COM7\"} 1\n"),
            std::string::npos)
      << metrics;
}

// The module's words on frames not stored and on the panel's resends, line
// by line, and the counts the host keeps of them: the refusals a line stands
// for, made up when the module gives the trouble's whole count; the resends
// from the module's running total. Panel text that looks like those words
// is an event's, and counts nothing.
TEST(HostStatus, RefusalsAndResendsAreCountedFromTheModulesWords) {
  constexpr char kRefused[] =
      "not acknowledged: cannot write ./LOG/6584A3F0.ALR and ./LOG/6584A3F0.MSG: No space left "
      "on device (key 8000); the panel will send it again";
  const std::string refusedAgain =
      std::string(kRefused) + " (4 more not acknowledged since this was last said)";
  constexpr char kResend[] =
      "the panel sent the event just stored again, before its late ACK came: not stored again ";
  struct {
    const char* legend;
    std::string line;
    int64_t notStored;
    int64_t resends;
  } steps[] = {
      {"the first refusal is said at once", kRefused, 1, 0},
      {"a minute later: this one and 4 not said", refusedAgain, 6, 0},
      {"stored again: 3 more came in the last minute",
       "events are stored and acknowledged "
       "again, after 9 not acknowledged",
       9, 0},
      {"new trouble", kRefused, 10, 0},
      {"over with nothing unsaid",
       "events are stored and acknowledged again, after 1 not "
       "acknowledged",
       10, 0},
      {"a resend", std::string(kResend) + "(1 such resends so far)", 10, 1},
      {"the next frame's: the first one's were sent 3 times more",
       std::string(kResend) + "(5 such resends so far)", 10, 5},
      {"an event whose text looks like a refusal",
       "22.12 19:03  Mgrp:12 Alr:8000 Msg:not "
       "acknowledged: cannot write (5 more not acknowledged since this was last said)//",
       10, 5},
      {"an event whose text looks like a resend",
       "22.12 19:03  Mgrp:12 Alr:8000 Msg:(9 such "
       "resends so far)//",
       10, 5},
      {"an event whose text looks like a failed hand-off",
       "22.12 19:03  Mgrp:12 Alr:8000 Msg:X.BAT ended with exit code 1//", 10, 5},
      {"a count without its number", std::string(kResend) + "(such resends so far)", 10, 5},
      {"a module that counts anew", std::string(kResend) + "(2 such resends so far)", 10, 7},
  };
  CHostService service("WORDS");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.legend);
    service.ShowStatus(step.line.c_str());
    const CJson doc = Document();
    const CJson& m = Entry(doc, "WORDS");
    EXPECT_EQ(m["frames_not_stored"].number, step.notStored);
    EXPECT_EQ(m["panel_resends"].number, step.resends);
  }
  const CJson doc = Document();
  EXPECT_EQ(Entry(doc, "WORDS")["handoffs"]["failed"].number, 0);
  const std::string metrics = zodivev::statusview::Prometheus(&doc, "gw01-main");
  for (const char* sample :
       {"zodivev_frames_not_stored_total{site=\"gw01-main\",module=\"WORDS\",port=\"\"} 10\n",
        "zodivev_panel_resends_total{site=\"gw01-main\",module=\"WORDS\",port=\"\"} 7\n"})
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
}

// Frame-to-ACK times as the port sees them, on a pseudo-terminal: from the
// frame's last byte that a read waited for, not from bytes that a read
// without waiting took just before the ACK (a resend that came while the
// frame was handled): those would make a late ACK look prompt.
TEST(HostStatus, AnAckIsTimedFromItsFramesLastByte) {
  const std::string me = ThisProgram();
  testsupport::CPtyPair line;
  zodivev::MapPort("COM8", line.slavePath());
  char mode[] = "96,N,8,1";
  auto port = std::make_unique<CCommPort>("COM8", mode);
  ASSERT_EQ(port->Open(0), 1);
  auto readAll = [&](size_t want) {
    std::string got;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      char buf[64];
      int n = port->Read(buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.size() >= want;
    }));
  };
  char ack = 0x06;
  const std::string frame("\x02\x05hello", 7);

  // A prompt ACK.
  port->SetTimeOut(10);
  line.Write(frame);
  readAll(frame.size());
  ASSERT_EQ(port->Write(&ack, 1, 0), 1);

  // A late one: the panel's resend came meanwhile and is taken, without
  // waiting, right before the ACK.
  line.Write(frame);
  readAll(frame.size());
  const int64_t read = testsupport::NowMs();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::NowMs() - read > 1200; }));
  line.Write(frame);
  port->SetTimeOut(0);
  readAll(frame.size());
  ASSERT_EQ(port->Write(&ack, 1, 0), 1);

  const CJson doc = Document();
  const CJson& ackTimes = Entry(doc, me)["frame_ack"];
  EXPECT_EQ(Entry(doc, me)["frames_acked"].number, 2);
  EXPECT_EQ(ackTimes["count"].number, 2);
  EXPECT_EQ(ackTimes["late"].number, 1);
  EXPECT_EQ(ackTimes["late_after_ms"].number, 1000);
  EXPECT_GE(ackTimes["sum_us"].number, 1200000);
  // Cumulative buckets: none of the two beyond 2.5 s unless the machine is
  // very slow, the late one beyond 1 s, and +Inf holds both.
  const std::vector<CJson>& buckets = ackTimes["buckets"].items;
  ASSERT_EQ(buckets.size(), 10u);
  EXPECT_EQ(buckets[0]["le_ms"].number, 25);
  EXPECT_EQ(buckets[7]["le_ms"].number, 1000);
  EXPECT_LE(buckets[7]["count"].number, 1);
  EXPECT_TRUE(buckets[9]["le_ms"].IsNull());
  EXPECT_EQ(buckets[9]["count"].number, 2);
  for (size_t i = 1; i < buckets.size(); ++i)
    EXPECT_LE(buckets[i - 1]["count"].number, buckets[i]["count"].number);

  const std::string metrics = zodivev::statusview::Prometheus(&doc, "gw01-main");
  const std::string labels = "site=\"gw01-main\",module=\"" + me + "\",port=\"COM8\"";
  for (const std::string& sample :
       {std::string("# TYPE zodivev_frame_ack_seconds histogram\n"),
        "zodivev_frame_ack_seconds_bucket{" + labels + ",le=\"0.025\"} ",
        "zodivev_frame_ack_seconds_bucket{" + labels + ",le=\"2.5\"} ",
        "zodivev_frame_ack_seconds_bucket{" + labels + ",le=\"+Inf\"} 2\n",
        "zodivev_frame_ack_seconds_count{" + labels + "} 2\n",
        "zodivev_frame_ack_seconds_sum{" + labels + "} ",
        "zodivev_acks_late_total{" + labels + "} 1\n"})
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
}

// A status line's fields in the journal: the module it is about, its port,
// the alarm key its words name and the id of its kind, so that a site can
// filter them; panel text never makes a host's line a module's.
TEST(HostStatus, EachLineGetsTheJournalFieldsItsWordsGive) {
  const std::string me = ThisProgram();
  // This program's one port, which its own lines are about.
  char mode[] = "96,N,8,1";
  CCommPort port("COM9", mode);
  auto id = [](const char* kind) {
    for (const zodivev::CJournalId& j : zodivev::kJournalIds)
      if (std::string(j.kind) == kind) return std::string("MESSAGE_ID=") + j.id;
    return std::string("no such kind ") + kind;
  };
  struct {
    const char* legend;
    std::string source;
    std::string text;
    const char* module;  // as PrintPortStatus gives it
    const char* port;
    std::vector<std::string> fields;  // after MESSAGE=, PRIORITY= and SYSLOG_IDENTIFIER=
    const char* priority;
  } cases[] = {
      {"an event",
       me,
       "22.12 19:03  Mgrp:12 Alr:8000 Msg:Melder 12/Halle 3/OG",
       nullptr,
       nullptr,
       {"MODULE=" + me, "ZODIVEV_PORT=COM9", "EVENT_KEY=8000", id("event")},
       "6"},
      {"a hand-off failed",
       me,
       "X.BAT 8000 ./LOG/6584A3F0.MSG ended with exit code 1 (key 8000, event 6584A3F0)",
       nullptr,
       nullptr,
       {"MODULE=" + me, "ZODIVEV_PORT=COM9", "EVENT_KEY=8000", id("hand-off failed")},
       "4"},
      {"a hand-off not started",
       me,
       "cannot start X.BAT: No such file or directory (key 17, event 6584A3F1)",
       nullptr,
       nullptr,
       {"MODULE=" + me, "ZODIVEV_PORT=COM9", "EVENT_KEY=17", id("hand-off failed")},
       "4"},
      {"the watchdog's alarm",
       me,
       "No WatchDog received -> Start alarm 99",
       nullptr,
       nullptr,
       {"MODULE=" + me, "ZODIVEV_PORT=COM9", id("watchdog alarm")},
       "4"},
      {"an event not stored",
       me,
       "not acknowledged: cannot write ./LOG/6584A3F0.ALR: No space left on device (key 8000); "
       "the panel will send it again",
       nullptr,
       nullptr,
       {"MODULE=" + me, "ZODIVEV_PORT=COM9", "EVENT_KEY=8000", id("not stored")},
       "3"},
      {"stored again",
       me,
       "events are stored and acknowledged again, after 3 not acknowledged",
       nullptr,
       nullptr,
       {"MODULE=" + me, "ZODIVEV_PORT=COM9", id("stored again")},
       "6"},
      {"a resend",
       me,
       "the panel sent the event just stored again, before its late ACK came: not stored again "
       "(1 such resends so far)",
       nullptr,
       nullptr,
       {"MODULE=" + me, "ZODIVEV_PORT=COM9", id("resend")},
       "4"},
      {"the module's port does not open",
       me,
       "Cannot open COM9.",
       nullptr,
       nullptr,
       {"MODULE=" + me, "ZODIVEV_PORT=COM9", id("port state")},
       "3"},
      {"another module's line: no port known",
       "OTHER",
       "Waiting for incoming data...",
       nullptr,
       nullptr,
       {"MODULE=OTHER", id("other")},
       "6"},
      {"the host's own on a module's port",
       "zodivev",
       "cannot open /dev/ttyUSB0 for COM2: no such device; waiting for it",
       "ORVALDIX",
       "COM2",
       {"MODULE=ORVALDIX", "ZODIVEV_PORT=COM2", id("port state")},
       "3"},
      {"the host's own, with a module's words",
       "zodivev",
       "cannot start X.BAT (key 5, event 1) 22.12 19:03  Mgrp:12 Alr:8000 Msg:",
       nullptr,
       nullptr,
       {"MODULE=zodivev", id("other")},
       "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    std::vector<std::string> expected = {"MESSAGE=" + c.source + ": " + c.text,
                                         std::string("PRIORITY=") + c.priority,
                                         "SYSLOG_IDENTIFIER=zodivev"};
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(zodivev::JournalFields(c.source.c_str(), c.text.c_str(), c.module, c.port), expected);
  }
  // Each kind its own id, 128 bits in hex as journalctl --new-id128 gives.
  for (const zodivev::CJournalId& a : zodivev::kJournalIds) {
    EXPECT_EQ(std::string(a.id).find_first_not_of("0123456789abcdef"), std::string::npos) << a.id;
    EXPECT_EQ(std::string(a.id).size(), 32u) << a.id;
    for (const zodivev::CJournalId& b : zodivev::kJournalIds)
      if (&a != &b) {
        EXPECT_STRNE(a.id, b.id) << a.kind << " and " << b.kind;
      }
  }
}

// A module's last line in the document, whatever its bytes (no panel
// charset is set): UTF-8 as it is, any other text byte by byte as the
// characters of the bytes' values, so that the document always reads back
// by the readers' strict rules. A text that only looks like UTF-8 (a
// surrogate, an overlong form) is no UTF-8 for them either.
TEST(HostStatus, AnyTextOfAModuleKeepsTheDocumentReadable) {
  struct {
    const char* legend;
    std::string said;
    std::string readBack;
  } cases[] = {
      {"CP1252 bytes", "T\xFCr", "T\xC3\xBCr"},
      {"UTF-8", "T\xC3\xBCr", "T\xC3\xBCr"},
      {"a UTF-8 C1 control", "a\xC2\x85z", "a\xC2\x85z"},
      {"a surrogate's bytes", "a\xED\xA0\x80z", "a\xC3\xAD\xC2\xA0\xC2\x80z"},
      {"an overlong form", "a\xE0\x80\xAFz", "a\xC3\xA0\xC2\x80\xC2\xAFz"},
      {"a tab, a quote and a backslash", "a\tb\"c\\d", "a\tb\"c\\d"},
  };
  CHostService service("BYTES");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    service.ShowStatus(c.said.c_str());
    const CJson doc = Document();
    EXPECT_EQ(Entry(doc, "BYTES")["status"]["line"].text, c.readBack);
  }
}

TEST(HostStatus, TheParserRefusesWhatIsNoDocument) {
  struct {
    const char* legend;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut off", "{\"schema\":1,\"modules\":["},
      {"a bare word", "{\"schema\":one}"},
      {"text after it", "{} {}"},
      {"nested beyond any document", std::string(100, '[') + std::string(100, ']')},
      {"a string without its end", "{\"a\":\"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    CJson doc;
    std::string error;
    EXPECT_FALSE(zodivev::statusview::ParseJson(c.text, &doc, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(HostStatus, IsoTimesReadBackToTheSameSecond) {
  struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00+00:00", 0},          {"2027-01-01T14:00:00+00:00", 1798812000},
      {"2027-01-01T15:00:00+01:00", 1798812000}, {"2027-01-01T08:30:00-05:30", 1798812000},
      {"2024-02-29T12:00:00+00:00", 1709208000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t s = -1;
    EXPECT_TRUE(zodivev::statusview::ParseIsoTime(c.text, &s));
    EXPECT_EQ(s, c.seconds);
  }
  int64_t s = 0;
  EXPECT_FALSE(zodivev::statusview::ParseIsoTime("yesterday", &s));
}

}  // namespace
