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

CJson Document() {
  CJson doc;
  std::string error;
  const std::string text = zodivev::StatusDocumentNow();
  EXPECT_TRUE(zodivev::statusview::ParseJson(text, &doc, &error)) << error << "\n" << text;
  EXPECT_EQ(text.back(), '\n');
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
  const std::string metrics = zodivev::statusview::Prometheus(&doc);
  EXPECT_NE(metrics.find("zodivev_handoffs_killed_total{module=\"" + me + "\",port=\"COM7\"} 1\n"),
            std::string::npos)
      << metrics;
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
