// SPDX-License-Identifier: Apache-2.0
// The whole path on Windows, under Wine: zodivev.exe loads ORVALDIX.dll, the
// plug-in opens COM2 (mapped to a system port that Wine links to one end of
// a pseudo-terminal pair), greets the panel with the two initialisation
// telegrams, acknowledges an event frame, writes its CR LF files under
// .\LOG\ and starts ORVALDIX.BAT through cmd.exe. The test is the panel, on
// the pair's other end.
//
// The ports come from ORVALDIX_E2E_PORTS ("COM33,COM34": the plug-in's
// end, the panel's end); ./run test-windows links them. A pseudo-terminal
// refuses parity, so the line runs 8N1.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame/host/zodivev.h"
#include "tests/support/support.h"

namespace {

using testsupport::WaitUntil;

// An alarm of layout 1: type byte 0x01, group 0x12, two texts.
std::string Layout1Frame() {
  std::string t(87, '\0');
  t[0] = 0x02;
  t[1] = static_cast<char>(t.size() - 2);
  t[4] = 0x03;
  t[9] = 0x11;
  t[10] = 0x01;
  t[12] = 0x12;
  t.replace(58, 9, "Melder 12");
  t.replace(67, 7, "Halle 3");
  t[85] = 0x03;
  unsigned char x = 0;
  for (size_t i = 1; i <= 85; ++i) x ^= static_cast<unsigned char>(t[i]);
  t[86] = static_cast<char>(x);
  return t;
}

constexpr char kTelegrams[] =
    "02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B "
    "02 1A 18 BE 17 00 01 50 00 00 00 00 00 00 95 00 00 00 FF FF FF 00 00 00 03 93";

constexpr char kRecorder[] =
    "@echo off\r\n"
    "echo [%ORVALDIX_MODULE%] [%ORVALDIX_EVENT_TYPE%] [%ORVALDIX_KEY%]> env.rec\r\n"
    "echo [%~1] [%~2] [%~3]> calls.tmp\r\n"
    "type %2 >> calls.tmp 2> NUL\r\n"
    "move /y calls.tmp calls.rec > NUL\r\n"
    "echo.> calls.done\r\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2)
    lines.push_back(text.substr(begin, end - begin));
  if (begin < text.size()) lines.push_back(text.substr(begin) + "<no CR LF>");
  return lines;
}

// What the panel reads within `ms`, byte by byte, until `n` bytes came.
std::string ReadFromPlugin(CCommPort* panel, size_t n, int ms) {
  std::string got;
  int64_t end = testsupport::NowMs() + ms;
  while (got.size() < n && testsupport::NowMs() < end) {
    char c;
    if (panel->Read(&c, 1, 1) > 0) got.push_back(c);
  }
  return got;
}

// The system calls the module's DllMain at load, and the names come from
// the module's own file: a copy named ABC.dll is the module ABC.
TEST(WindowsModule, NamesFollowTheDllFileName) {
  testsupport::CScratchDir dir;
  dir.MakeDir("LOG");
  ASSERT_TRUE(CopyFileA(testsupport::ModulePath().c_str(), dir.File("ABC.dll").c_str(), FALSE));
  testsupport::CChild host({testsupport::HostPath(), "run", "--workdir", dir.path(), "--port-map",
                            "COM2=COM250", dir.File("ABC.dll")});
  // A port the system lacks may come (an adapter plugged in later): waited for.
  int waiting = host.WaitForLine("cannot open COM250 for COM2: no such port", 60000);
  ASSERT_GE(waiting, 0) << host.Output();
  EXPECT_NE(host.Lines()[static_cast<size_t>(waiting)].find("; waiting for it"), std::string::npos)
      << host.Output();
  std::string settings = dir.Read("ABC.INI");
  EXPECT_NE(settings.find("[Config]"), std::string::npos) << settings;
  EXPECT_NE(settings.find("DefaultAlarmKey=8000"), std::string::npos) << settings;
  EXPECT_FALSE(dir.Exists("ORVALDIX.INI"));
  host.Stop();
}

// A port name that maps to nothing is no fault that waiting mends: the run
// ends with exit code 2 once the module has said so.
TEST(WindowsModule, AnUnmappedPortNameEndsTheRunWithExitCodeTwo) {
  testsupport::CScratchDir dir;
  dir.MakeDir("LOG");
  dir.Write("ORVALDIX.INI", "[Config]\r\nPort=PANEL\r\n[WatchDog]\r\nWatchDogActive=0\r\n");
  testsupport::CChild host(
      {testsupport::HostPath(), "run", "--workdir", dir.path(), testsupport::ModulePath()});
  int status = host.Wait(60000);
  host.WaitForLine("\x01 never printed", 60000);  // returns at the end of the output
  ASSERT_NE(status, -1) << host.Output();
  EXPECT_EQ((status >> 8) & 0xFF, 2) << host.Output();
  EXPECT_NE(host.Output().find("port PANEL: the name PANEL is not a port"), std::string::npos)
      << host.Output();
  EXPECT_NE(host.Output().find("ORVALDIX: Cannot open PANEL."), std::string::npos) << host.Output();
}

// One request on the module's pipe, \\.\pipe\<module>, as a client sends
// it: the reply is the error line; the next client is served the same way.
std::string AskPipe(const std::string& name, const std::string& request) {
  std::string path = "\\\\.\\pipe\\" + name;
  HANDLE h = INVALID_HANDLE_VALUE;
  WaitUntil(
      [&] {
        h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY)
          WaitNamedPipeA(path.c_str(), 1000);
        return h != INVALID_HANDLE_VALUE;
      },
      60000);
  if (h == INVALID_HANDLE_VALUE) return "<no pipe " + path + ">";
  DWORD n = 0;
  WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, nullptr);
  std::string reply;
  const std::string expected = "ERROR: unknown request";
  char buf[256];
  // Until the reply is whole or the host closes; then this client leaves.
  while (reply.size() < expected.size() && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
    reply.append(buf, n);
  CloseHandle(h);
  return reply;
}

TEST(WindowsPipe, EveryRequestGetsTheErrorReply) {
  testsupport::CScratchDir dir;
  dir.MakeDir("LOG");
  ASSERT_TRUE(
      CopyFileA(testsupport::ModulePath().c_str(), dir.File("PIPETEST.dll").c_str(), FALSE));
  testsupport::CChild host({testsupport::HostPath(), "run", "--workdir", dir.path(), "--port-map",
                            "COM2=COM250", dir.File("PIPETEST.dll")});
  ASSERT_GE(host.WaitForLine("PIPETEST: Ready.", 60000), 0) << host.Output();
  EXPECT_EQ(AskPipe("PIPETEST", "status\r\n"), "ERROR: unknown request") << host.Output();
  EXPECT_GE(host.WaitForLine("PIPETEST: Bad request !", 60000), 0) << host.Output();
  EXPECT_GE(host.WaitForLine("PIPETEST: Disconnecting pipe.", 60000), 0) << host.Output();
  EXPECT_EQ(AskPipe("PIPETEST", "again\n"), "ERROR: unknown request") << host.Output();
  host.Stop();
}

TEST(WindowsEndToEnd, TelegramsAckFilesAndTheBatchFile) {
  const char* ports = std::getenv("ORVALDIX_E2E_PORTS");
  if (ports == nullptr || std::string(ports).find(',') == std::string::npos)
    GTEST_SKIP() << "set ORVALDIX_E2E_PORTS to the plug-in's and the panel's port (./run "
                    "test-windows links two pseudo-terminals as COM33,COM34)";
  std::string pluginPort(ports, std::string(ports).find(','));
  std::string panelPort = std::string(ports).substr(pluginPort.size() + 1);

  testsupport::CScratchDir dir;
  dir.MakeDir("LOG");
  dir.MakeDir("win");
  dir.Write("ORVALDIX.INI",
            "[Config]\r\nPort=COM2\r\nMode=96,N,8,1\r\nSendInit=1\r\nEnqIntervalSec=600\r\n"
            "[WatchDog]\r\nWatchDogActive=0\r\n");
  dir.Write("ORVALDIX.BAT", kRecorder);

  std::string mode = "96,N,8,1";
  CCommPort panel(panelPort.c_str(), mode.data());
  ASSERT_NE(panel.Open(0), 0) << "cannot open the panel's end " << panelPort;
  panel.SetTimeOut(20);
  ReadFromPlugin(&panel, 1 << 16, 300);  // what an earlier run left in the line

  testsupport::CChild host({testsupport::HostPath(), "run", "--workdir", dir.path(),
                            "--windows-dir", dir.File("win"), "--port-map", "COM2=" + pluginPort,
                            testsupport::ModulePath()});
  ASSERT_GE(host.WaitForLine("Waiting for incoming data...", 60000), 0) << host.Output();

  // The greeting: both initialisation telegrams, byte for byte.
  std::string expected = testsupport::Bytes(kTelegrams);
  std::string greeting = ReadFromPlugin(&panel, expected.size(), 60000);
  EXPECT_EQ(testsupport::Hex(greeting), testsupport::Hex(expected)) << host.Output();

  // An event frame is acknowledged once it has been handled.
  std::string frame = Layout1Frame();
  EXPECT_EQ(panel.Write(frame.data(), static_cast<int>(frame.size()), 0),
            static_cast<int>(frame.size()));
  std::string reply;
  EXPECT_TRUE(WaitUntil(
      [&] {
        reply += ReadFromPlugin(&panel, 1, 50);
        return reply.find('\x06') != std::string::npos;
      },
      60000))
      << "no ACK; the panel read " << testsupport::Hex(reply) << "\n"
      << host.Output();

  ASSERT_TRUE(WaitUntil([&] { return dir.Exists("calls.done"); }, 60000))
      << "ORVALDIX.BAT did not run\n"
      << host.Output();
  std::vector<std::string> alr, msg;
  for (const std::string& name : dir.List("LOG")) {
    if (name.size() == 12 && name.compare(8, 4, ".ALR") == 0) alr.push_back(name);
    if (name.size() == 12 && name.compare(8, 4, ".MSG") == 0) msg.push_back(name);
  }
  ASSERT_EQ(alr.size(), 1u);
  ASSERT_EQ(msg.size(), 1u);
  std::vector<std::string> alrLines = Lines(dir.Read("LOG/" + alr[0]));
  ASSERT_EQ(alrLines.size(), 6u) << dir.Read("LOG/" + alr[0]);
  EXPECT_EQ(alrLines[1].find("Melder 12Halle 3"), 0u) << alrLines[1];
  EXPECT_EQ(std::vector<std::string>(alrLines.begin() + 2, alrLines.end()),
            (std::vector<std::string>{"0", "0", "0", "0"}));
  std::vector<std::string> msgLines = Lines(dir.Read("LOG/" + msg[0]));
  ASSERT_EQ(msgLines.size(), 3u);
  EXPECT_EQ(msgLines[1], "[Messages]");
  EXPECT_EQ(msgLines[2], "Msg1=" + msgLines[0]);

  // The batch file: key, .MSG path and hex name, and the file it names.
  std::string hex = msg[0].substr(0, 8);
  std::vector<std::string> call = Lines(dir.Read("calls.rec"));
  ASSERT_FALSE(call.empty());
  EXPECT_EQ(call[0], "[" + alrLines[0] + "] [.\\LOG\\" + hex + ".MSG] [" + hex + "]");
  EXPECT_EQ(std::vector<std::string>(call.begin() + 1, call.end()), msgLines);
  // Its environment: the module, the event's type and its key.
  EXPECT_EQ(Lines(dir.Read("env.rec")),
            std::vector<std::string>{"[ORVALDIX] [alarm] [" + alrLines[0] + "]"});
  EXPECT_GE(host.WaitForLine("Melder 12", 60000), 0) << "the status line\n" << host.Output();
  host.Stop();
}

}  // namespace
