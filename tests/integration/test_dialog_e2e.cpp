// SPDX-License-Identifier: Apache-2.0
// `zodivev configure` with the real module in a real terminal: tmux runs it,
// the test types with send-keys and reads the screen with capture-pane.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::NowMs;
using testsupport::CScratchDir;

// A tmux server of the test's own (private socket), with one session that
// runs `command`. tmux's own TERM is kept; the session runs in C.UTF-8.
class CTmux {
 public:
  explicit CTmux(const std::string& command, int columns = 80, int rows = 24) {
    static std::atomic<int> counter{0};
    name_ = "orvaldix-dialog-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    Run({"new-session", "-d", "-s", "main", "-x", std::to_string(columns), "-y",
         std::to_string(rows), "-e", "LANG=C.UTF-8", command});
  }
  ~CTmux() {
    Run({"kill-server"});
    // A server that ended with its session leaves its socket file behind.
    const char* tmp = std::getenv("TMUX_TMPDIR");
    std::string socket = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tmux-" +
                         std::to_string(getuid()) + "/" + name_;
    unlink(socket.c_str());
  }

  std::string Screen() { return Run({"capture-pane", "-p", "-t", "main"}); }

  // Polls the screen until `text` is on it; the screen as last seen.
  std::string WaitForText(const std::string& text, int ms = 60000) {
    std::string screen;
    for (int64_t end = NowMs() + ms; NowMs() < end; usleep(30000)) {
      screen = Screen();
      if (screen.find(text) != std::string::npos) break;
    }
    return screen;
  }

  // Keys by tmux's names (Tab, BTab, Enter, Escape, BSpace, C-u, ...).
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "main"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }
  // Characters as they are.
  void Type(const std::string& text) { Run({"send-keys", "-t", "main", "-l", text}); }

  // The terminal's cursor: "column,row".
  std::string Cursor() {
    std::string out = Run({"display-message", "-p", "-t", "main", "#{cursor_x},#{cursor_y}"});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  std::string Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", name_});
    args.insert(args.begin(), "/usr/bin/env");
    CChild c(args, "", {{"LANG", "C.UTF-8"}});
    c.Wait(60000);
    return c.Output();
  }

  std::string name_;
};

// The screen line that contains `text` ("" when none).
std::string LineWith(const std::string& screen, const std::string& text) {
  size_t at = screen.find(text);
  if (at == std::string::npos) return "";
  size_t begin = screen.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = screen.find('\n', at);
  return screen.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The text shown in the field beside `label`: what stands between the label
// and the frame's right side, without the blanks around it.
std::string FieldText(const std::string& screen, const std::string& label) {
  std::string line = LineWith(screen, label);
  if (line.empty()) return "<no " + label + " line>";
  std::string rest = line.substr(line.find(label) + label.size());
  size_t frame = rest.find("\u2502");  // the frame's vertical line
  if (frame != std::string::npos) rest = rest.substr(0, frame);
  size_t first = rest.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return rest.substr(first, rest.find_last_not_of(' ') - first + 1);
}

// Terminal columns taken by `text` (UTF-8: the frame's lines are several
// bytes each).
int Columns(const std::string& text) {
  int n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

class DialogE2ETest : public ::testing::Test {
 protected:
  // Starts `zodivev configure` on the scratch folder in a tmux session; its
  // exit code goes to the file "rc", its error output to "err".
  std::unique_ptr<CTmux> StartConfigure(const std::string& env = "", int columns = 80,
                                        int rows = 24) {
    // An emulated build's host runs through its emulator (tmux cannot start it).
    const std::string emulator =
        testsupport::Emulator().empty() ? "" : testsupport::Emulator() + " ";
    std::string command = env + emulator + testsupport::HostPath() + " configure --workdir " +
                          dir.path() + " " + testsupport::ModulePath() + " 2> " + dir.File("err") +
                          "; echo $? > " + dir.File("rc.new") + "; mv " + dir.File("rc.new") + " " +
                          dir.File("rc");
    return std::make_unique<CTmux>(command, columns, rows);
  }

  // The exit code of configure once it has ended, -1 when it did not.
  int WaitForExit(int ms = 60000) {
    for (int64_t end = NowMs() + ms; NowMs() < end; usleep(30000)) {
      if (dir.Exists("rc")) return std::stoi(dir.Read("rc"));
    }
    return -1;
  }

  // Polls the screen until the field beside `label` shows `text`; the
  // field's text as last seen.
  static std::string WaitForField(CTmux* tmux, const std::string& label, const std::string& text) {
    std::string shown;
    for (int64_t end = NowMs() + 60000; NowMs() < end; usleep(30000)) {
      shown = FieldText(tmux->Screen(), label);
      if (shown == text) break;
    }
    return shown;
  }

  // Shows the dialog and waits for it to be drawn.
  std::unique_ptr<CTmux> ShowDialog(std::string* screen) {
    auto tmux = StartConfigure();
    *screen = tmux->WaitForText("[ Exit ]");
    EXPECT_NE(screen->find("ORVALDIX configuration"), std::string::npos) << *screen;
    return tmux;
  }

  CScratchDir dir;
};

TEST_F(DialogE2ETest, ShowsTitleLabelsAndTheFileValuesWithTheCursorInThePortField) {
  dir.Write("ORVALDIX.INI", "[Config]\nPort=COM3\nMode=96,N,8,1\n");
  std::string screen;
  auto tmux = ShowDialog(&screen);
  std::string port = LineWith(screen, "Port:");
  EXPECT_EQ(FieldText(screen, "Port:"), "COM3") << screen;
  EXPECT_EQ(FieldText(screen, "Mode:"), "96,N,8,1") << screen;
  std::string buttons = LineWith(screen, "[ Ok ]");
  EXPECT_NE(buttons.find("[ Exit ]"), std::string::npos) << screen;
  // The cursor stands behind "COM3", on the port's line.
  int row = 0;
  for (size_t at = 0; (at = screen.find('\n', at)) < screen.find("Port:"); ++at) ++row;
  int column = Columns(port.substr(0, port.find("COM3"))) + 4;
  std::string expected = std::to_string(column) + "," + std::to_string(row), cursor;
  for (int64_t end = NowMs() + 60000; NowMs() < end && cursor != expected; usleep(30000))
    cursor = tmux->Cursor();
  EXPECT_EQ(cursor, expected) << screen;
  tmux->Keys({"Escape"});
  EXPECT_EQ(WaitForExit(), 0);
}

TEST_F(DialogE2ETest, FileWithoutPortAndModeShowsTheDefaults) {
  dir.Write("ORVALDIX.INI", "[Config]\nDefaultAlarmKey=5\n");
  std::string screen;
  auto tmux = ShowDialog(&screen);
  EXPECT_EQ(FieldText(screen, "Port:"), "COM2") << screen;
  EXPECT_EQ(FieldText(screen, "Mode:"), "96,E,8,1") << screen;
  tmux->Keys({"Escape"});
  EXPECT_EQ(WaitForExit(), 0);
}

TEST_F(DialogE2ETest, OkStoresTheTypedPortAndModeAndKeepsEveryOtherLine) {
  dir.Write("ORVALDIX.INI",
            "; site A, panel in the basement\n[Config]\nPort=COM3\nDefaultAlarmKey=7\n"
            "Mode=96,N,8,1\n\n[WatchDog]\nTimeout=5\n");
  std::string screen;
  auto tmux = ShowDialog(&screen);
  // Each step is seen on the screen before the next.
  tmux->Keys({"BSpace", "BSpace", "BSpace", "BSpace"});
  ASSERT_EQ(WaitForField(tmux.get(), "Port:", ""), "");
  tmux->Type("COM45");  // the port field takes 4 characters
  ASSERT_EQ(WaitForField(tmux.get(), "Port:", "COM4"), "COM4");
  tmux->Keys({"Tab", "C-u"});
  ASSERT_EQ(WaitForField(tmux.get(), "Mode:", ""), "");
  tmux->Type("48,E,7,2");
  ASSERT_EQ(WaitForField(tmux.get(), "Mode:", "48,E,7,2"), "48,E,7,2");
  tmux->Keys({"Tab", "Enter"});
  EXPECT_EQ(WaitForExit(), 0) << dir.Read("err");
  EXPECT_EQ(dir.Read("ORVALDIX.INI"),
            "; site A, panel in the basement\n[Config]\nPort=COM4\nDefaultAlarmKey=7\n"
            "Mode=48,E,7,2\n\n[WatchDog]\nTimeout=5\n");
}

TEST_F(DialogE2ETest, ExitAndEscStoreNothing) {
  const std::string file = "[Config]\nPort=COM3\nMode=96,N,8,1\n";
  struct CWay {
    const char* legend;
    std::vector<std::string> keys;  // after editing the mode field
  };
  const CWay ways[] = {
      {"the Exit button", {"Tab", "Tab", "Enter"}},
      {"Esc", {"Escape"}},
  };
  for (const CWay& way : ways) {
    SCOPED_TRACE(way.legend);
    dir.Write("ORVALDIX.INI", file);
    std::remove(dir.File("rc").c_str());
    std::string screen;
    auto tmux = ShowDialog(&screen);
    tmux->Keys({"C-u"});
    tmux->Type("COM8");
    ASSERT_EQ(WaitForField(tmux.get(), "Port:", "COM8"), "COM8");
    tmux->Keys({"Tab", "C-u"});
    tmux->Type("12,O,7,2");
    ASSERT_EQ(WaitForField(tmux.get(), "Mode:", "12,O,7,2"), "12,O,7,2");
    tmux->Keys(way.keys);
    EXPECT_EQ(WaitForExit(), 0) << dir.Read("err");
    EXPECT_EQ(dir.Read("ORVALDIX.INI"), file);
  }
}

TEST_F(DialogE2ETest, AValueLongerThanItsFieldShowsItsStartUntilTheCursorGoesThere) {
  // 25 characters in a field 18 cells wide.
  dir.Write("ORVALDIX.INI", "[Config]\nPort=COM3\nMode=96,N,8,1;then-a-long-tail\n");
  std::string screen;
  auto tmux = ShowDialog(&screen);
  EXPECT_EQ(FieldText(screen, "Mode:"), "96,N,8,1;then-a-lo") << screen;
  // The cursor comes in at the end of the text, and the field follows it.
  tmux->Keys({"Tab"});
  EXPECT_EQ(WaitForField(tmux.get(), "Mode:", ";then-a-long-tail"), ";then-a-long-tail");
  tmux->Keys({"Home"});
  EXPECT_EQ(WaitForField(tmux.get(), "Mode:", "96,N,8,1;then-a-lo"), "96,N,8,1;then-a-lo");
  tmux->Keys({"Escape"});
  EXPECT_EQ(WaitForExit(), 0);
}

// The settings file's bytes are the Windows code page's (CP1252); the
// terminal here is UTF-8.
TEST_F(DialogE2ETest, EightBitBytesShowInTheTerminalsCharsetAndTypedOnesAreStored) {
  // € and ä, and 0x81, which is no character of CP1252.
  const std::string mode = "96,N,8,1 \x80\xE4\x81";
  dir.Write("ORVALDIX.INI", "[Config]\nPort=COM3\nMode=" + mode + "\n");
  std::string screen;
  auto tmux = ShowDialog(&screen);
  EXPECT_EQ(FieldText(screen, "Mode:"), "96,N,8,1 \u20AC\u00E4?") << screen;
  tmux->Keys({"C-u"});
  ASSERT_EQ(WaitForField(tmux.get(), "Port:", ""), "");
  // U+014D (o with macron) has no byte in CP1252: refused.
  tmux->Type("K\u014D\u00F6");
  ASSERT_EQ(WaitForField(tmux.get(), "Port:", "K\u00F6"), "K\u00F6");
  tmux->Keys({"Tab", "Tab", "Enter"});
  EXPECT_EQ(WaitForExit(), 0) << dir.Read("err");
  EXPECT_EQ(dir.Read("ORVALDIX.INI"), "[Config]\nPort=K\xF6\nMode=" + mode + "\n")
      << "the typed o-umlaut is one byte, the untouched mode keeps its bytes";
}

TEST_F(DialogE2ETest, TooSmallTerminalIsToldInAHintThatFitsWithTheSizeNeeded) {
  // The frame is 40x21 cells, and the help line goes below it.
  struct CSize {
    int columns, rows;
    const char* hint;  // the whole last line; nullptr: the dialog fits
  };
  const CSize sizes[] = {
      {40, 10, "Too small: the dialog needs 40x22"},
      {39, 22, "Too small: the dialog needs 40x22"},
      {30, 24, "Needs 40x22"},
      {80, 21, "Terminal too small (80x21): the dialog needs 40x22; enlarge it"},
      {40, 22, nullptr},
  };
  for (const CSize& size : sizes) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    dir.Write("ORVALDIX.INI", "[Config]\nPort=COM3\nMode=96,N,8,1\n");
    std::remove(dir.File("rc").c_str());
    auto tmux = StartConfigure("", size.columns, size.rows);
    if (size.hint != nullptr) {
      std::string screen = tmux->WaitForText("40x22");
      std::string line = LineWith(screen, "40x22");
      line.erase(line.find_last_not_of(' ') + 1);
      EXPECT_EQ(line, size.hint) << screen;
    } else {
      std::string screen = tmux->WaitForText("Tab/Up/Down");
      EXPECT_NE(screen.find("[ Exit ]"), std::string::npos) << screen;
      EXPECT_EQ(screen.find("small"), std::string::npos) << screen;
    }
    tmux->Keys({"Escape"});
    EXPECT_EQ(WaitForExit(), 0) << dir.Read("err");
  }
}

TEST_F(DialogE2ETest, AModeThatAStartRefusesIsWarnedOfAndStoredAllTheSame) {
  struct CCase {
    const char* legend;
    const char* storedMode;
    std::vector<std::string> keys;  // from the port field
    const char* typedMode;          // typed into the mode field, nullptr: none
    const char* warning;            // in the error output, nullptr: no warning
  };
  const CCase cases[] = {
      {"Ok stores a mode with a parity of X",
       "96,N,8,1",
       {"Tab", "C-u"},
       "96,X,8,1",
       "mode '96,X,8,1' of Port COM3: parity 'X' is not N, E or O"},
      {"Esc leaves a stored mode of three parts",
       "96,N,8",
       {"Escape"},
       nullptr,
       "mode '96,N,8' of Port COM3: it has 3 parts where 4 are needed"},
      {"a good mode is not warned of", "96,E,8,1", {"Escape"}, nullptr, nullptr},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.legend);
    dir.Write("ORVALDIX.INI", std::string("[Config]\nPort=COM3\nMode=") + c.storedMode + "\n");
    std::remove(dir.File("rc").c_str());
    std::string screen;
    auto tmux = ShowDialog(&screen);
    tmux->Keys(c.keys);
    std::string stored = c.storedMode;
    if (c.typedMode != nullptr) {
      ASSERT_EQ(WaitForField(tmux.get(), "Mode:", ""), "");
      tmux->Type(c.typedMode);
      ASSERT_EQ(WaitForField(tmux.get(), "Mode:", c.typedMode), c.typedMode);
      tmux->Keys({"Tab", "Enter"});
      stored = c.typedMode;
    }
    EXPECT_EQ(WaitForExit(), 0) << dir.Read("err");
    EXPECT_EQ(dir.Read("ORVALDIX.INI"), "[Config]\nPort=COM3\nMode=" + stored + "\n");
    std::string err = dir.Read("err");
    if (c.warning == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
      EXPECT_NE(err.find("warning: a start of ORVALDIX"), std::string::npos) << err;
    }
  }
}

TEST_F(DialogE2ETest, UnopenableSettingsFileIsExplained) {
  dir.MakeDir("ORVALDIX.INI");
  auto tmux = StartConfigure();
  EXPECT_EQ(WaitForExit(), 1);
  EXPECT_NE(dir.Read("err").find("ORVALDIX.INI in " + dir.path() + " cannot be opened"),
            std::string::npos)
      << dir.Read("err");
}

TEST_F(DialogE2ETest, UnusableTerminalTypeIsExplainedAndNothingIsTouched) {
  auto tmux = StartConfigure("TERM=no-such-terminal ");
  EXPECT_EQ(WaitForExit(), 2);
  EXPECT_NE(dir.Read("err").find("TERM=no-such-terminal"), std::string::npos) << dir.Read("err");
  EXPECT_FALSE(dir.Exists("ORVALDIX.INI")) << "the module was asked for its dialog";
}

TEST(DialogWithoutTerminalTest, SaysSoAndExitsWithTwo) {
  CScratchDir dir;
  // stdin from /dev/null, stdout to a pipe.
  CChild host(
      {testsupport::HostPath(), "configure", "--workdir", dir.path(), testsupport::ModulePath()});
  EXPECT_GE(host.WaitForLine("no terminal", 60000), 0) << host.Output();
  int status = host.Wait(60000);
  ASSERT_TRUE(WIFEXITED(status)) << host.Output();
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_FALSE(dir.Exists("ORVALDIX.INI")) << "the module was asked for its dialog";
}

}  // namespace
