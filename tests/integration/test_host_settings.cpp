// SPDX-License-Identifier: Apache-2.0
// The settings file from outside: the real host loading the real module in
// a scratch folder, with a pseudo-terminal as COM2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/settings.h"
#include "platform/ini_file.h"
#include "tests/support/support.h"

namespace {

using testsupport::CChild;
using testsupport::CPtyPair;
using testsupport::CScratchDir;

constexpr char kRunning[] = "running 1 module(s)";

// The host in `dir` with `module`, COM2 on a pseudo-terminal of its own.
class CHost {
 public:
  CHost(const CScratchDir& dir, const std::string& module = testsupport::ModulePath())
      : child_({testsupport::HostPath(), "run", "--port-map", "COM2=" + pty_.slavePath(), module},
               dir.path()) {}
  CChild& child() { return child_; }
  // Waits for the start to finish (the settings are loaded by then), then
  // stops the host the way a service manager does.
  void RunToStartAndStop() {
    EXPECT_GE(child_.WaitForLine(kRunning, 60000), 0) << child_.Output();
    EXPECT_EQ(child_.Stop(SIGTERM, 60000), 0) << child_.Output();
  }

 private:
  CPtyPair pty_;
  CChild child_;
};

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// The file of a first start: the integer keys of Config, Offset and
// WatchDog in reading order, with their defaults, and neither Port nor Mode.
void ExpectFirstStartFile(const std::string& text) {
  std::vector<std::string> expected;
  const char* section = "";
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i) {
    const frame::CIntKey& k = frame::kIntKeys[i];
    if (std::string(section) != k.section) {
      if (*section != '\0') expected.push_back("");
      section = k.section;
      expected.push_back(std::string("[") + section + "]");
    }
    expected.push_back(std::string(k.key) + "=" + std::to_string(k.defaultValue));
  }
  EXPECT_EQ(LinesOf(text), expected) << text;
  EXPECT_EQ(expected.size(), 46u + 3u + 2u);
  EXPECT_EQ(text.find("Port="), std::string::npos);
  EXPECT_EQ(text.find("Mode="), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(HostSettings, FirstStartInAnEmptyFolderWritesEveryIntegerKey) {
  CScratchDir dir;
  CHost host(dir);
  host.RunToStartAndStop();
  ASSERT_TRUE(dir.Exists("ORVALDIX.INI")) << host.child().Output();
  ExpectFirstStartFile(dir.Read("ORVALDIX.INI"));
}

TEST(HostSettings, SecondStartChangesNothing) {
  CScratchDir dir;
  {
    CHost first(dir);
    first.RunToStartAndStop();
  }
  std::string before = dir.Read("ORVALDIX.INI");
  // An old time stamp: any rewrite shows, whatever the clock's grain.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.File("ORVALDIX.INI").c_str(), old, 0), 0);
  struct stat st = StatOf(dir.File("ORVALDIX.INI"));
  {
    CHost second(dir);
    second.RunToStartAndStop();
  }
  EXPECT_EQ(dir.Read("ORVALDIX.INI"), before);
  struct stat after = StatOf(dir.File("ORVALDIX.INI"));
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(after.st_ino, st.st_ino);
}

// `text` holds every line of `original` in order, and only whole lines of
// the form key=value besides (what the write-back added).
void ExpectKeptByteForByte(const std::string& original, const std::string& text) {
  auto split = [](const std::string& s) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < s.size();) {
      size_t lf = s.find('\n', pos);
      size_t next = lf == std::string::npos ? s.size() : lf + 1;
      lines.push_back(s.substr(pos, next - pos));
      pos = next;
    }
    return lines;
  };
  std::vector<std::string> was = split(original), now = split(text);
  size_t i = 0;
  for (const std::string& line : now) {
    if (i < was.size() && line == was[i]) {
      ++i;
      continue;
    }
    EXPECT_TRUE(line == "\r\n" || line.front() == '[' || line.find('=') != std::string::npos)
        << "unexpected line '" << line << "'";
  }
  EXPECT_EQ(i, was.size()) << "lost or changed the original line '"
                           << (i < was.size() ? was[i] : "") << "' in:\n"
                           << text;
}

TEST(HostSettings, HandEditedFileKeepsEveryByte) {
  CScratchDir dir;
  const std::string original =
      "; ORVALDIX at gate 4 - do not touch without the fire officer\r\n"
      "# second comment style\r\n"
      "\r\n"
      "[config]\r\n"
      "  pos1 = 58 \r\n"
      "protocoltyp=1\r\n"
      "SiteName=Gate 4\r\n"
      "\r\n"
      "; the watchdog\r\n"
      "[watchdog]\r\n"
      "timeout=2\r\n"
      "UnknownKey=keep me\r\n"
      "\r\n"
      "[Extra]\r\n"
      "x=1\r\n";
  dir.Write("ORVALDIX.INI", original);
  CHost host(dir);
  host.RunToStartAndStop();
  std::string text = dir.Read("ORVALDIX.INI");
  ExpectKeptByteForByte(original, text);
  // Every line, old and new, ends with CRLF, the file's own style.
  for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', lf + 1))
    ASSERT_TRUE(lf > 0 && text[lf - 1] == '\r') << "a line end without CR in:\n" << text;
  // The value used is 2: the write-back stored the value read under the
  // existing lower-case key, and no key of another case came in.
  EXPECT_NE(text.find("[watchdog]\r\ntimeout=2\r\nUnknownKey=keep me\r\nWatchDogActive=1\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Timeout="), std::string::npos) << text;
  EXPECT_EQ(text.find("Pos1="), std::string::npos) << text;
  EXPECT_EQ(text.find("[WatchDog]"), std::string::npos) << text;
  EXPECT_EQ(text.find("[Config]"), std::string::npos) << text;
  EXPECT_NE(text.find("[Offset]\r\nAddOffsetForEventType=0\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "=0\r\n") << "the new section went elsewhere";
}

// A file saved with a byte-order mark (as Windows' Notepad saves) is read
// as the same file without one, and the start leaves it as it leaves that
// file, the mark in front: every byte the same, no second [Config].
TEST(HostSettings, AByteOrderMarkHidesNothingAndStaysInFront) {
  const std::string kBom = "\xEF\xBB\xBF";
  const std::string kEdited[] = {
      "[Config]\r\nPos1=58\r\nProtocolTyp=2\r\n\r\n[WatchDog]\r\nTimeout=2\r\n",
      "[Config]\nPort=COM2\n",
      "; site notes\n[Config]\nLen1=7\n",
  };
  for (const std::string& edited : kEdited) {
    SCOPED_TRACE(edited);
    CScratchDir plain, marked;
    plain.Write("ORVALDIX.INI", edited);
    marked.Write("ORVALDIX.INI", kBom + edited);
    for (const CScratchDir* dir : {&plain, &marked}) {
      CHost host(*dir);
      host.RunToStartAndStop();
    }
    const std::string without = plain.Read("ORVALDIX.INI");
    const std::string with = marked.Read("ORVALDIX.INI");
    EXPECT_EQ(with, kBom + without);
    size_t first = with.find("[Config]");
    EXPECT_EQ(with.find("[Config]", first + 1), std::string::npos) << with;
    EXPECT_EQ(with.find(kBom, 1), std::string::npos) << with;
  }
}

// The names of the files renamed into `dir` while `run` runs.
std::vector<std::string> RenamedInto(const CScratchDir& dir, const std::function<void()>& run) {
  std::vector<std::string> names;
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  if (fd < 0) return names;
  EXPECT_GE(inotify_add_watch(fd, dir.path().c_str(), IN_MOVED_TO), 0);
  run();
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) names.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(fd);
  return names;
}

// The keys that a start writes back go into the file in one save, whatever
// their number: a large file is not rewritten once per key.
TEST(HostSettings, AStartWritesTheMissingKeysBackInOneSave) {
  struct CCase {
    const char* legend;
    const char* before;  // the file before the start; null: none
    size_t saves;
  };
  const CCase kCases[] = {
      {"no file: every key with its default", nullptr, 1},
      {"an empty file", "", 1},
      {"a file with two keys", "[Config]\nPos1=58\n[WatchDog]\nTimeout=2\n", 1},
  };
  for (const CCase& c : kCases) {
    SCOPED_TRACE(c.legend);
    CScratchDir dir;
    if (c.before != nullptr) dir.Write("ORVALDIX.INI", c.before);
    std::vector<std::string> renamed = RenamedInto(dir, [&] {
      CHost host(dir);
      host.RunToStartAndStop();
    });
    EXPECT_EQ(std::count(renamed.begin(), renamed.end(), "ORVALDIX.INI"),
              static_cast<std::ptrdiff_t>(c.saves));
    if (c.before == nullptr || *c.before == '\0') ExpectFirstStartFile(dir.Read("ORVALDIX.INI"));
  }
  // A second start has nothing to write.
  CScratchDir dir;
  {
    CHost first(dir);
    first.RunToStartAndStop();
  }
  std::vector<std::string> renamed = RenamedInto(dir, [&] {
    CHost second(dir);
    second.RunToStartAndStop();
  });
  EXPECT_EQ(std::count(renamed.begin(), renamed.end(), "ORVALDIX.INI"), 0);
}

TEST(HostSettings, ModuleCopiedUnderAnotherNameUsesItsOwnFile) {
  CScratchDir dir;
  std::string module = dir.File("ABC.so");
  {
    std::string bytes;
    FILE* in = fopen(testsupport::ModulePath().c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
    fclose(in);
    dir.Write("ABC.so", bytes, 0755);
  }
  CHost host(dir, module);
  host.RunToStartAndStop();
  ASSERT_TRUE(dir.Exists("ABC.INI")) << host.child().Output();
  EXPECT_FALSE(dir.Exists("ORVALDIX.INI"));
  ExpectFirstStartFile(dir.Read("ABC.INI"));
}

TEST(HostSettings, UnopenableFileStartsWithTheDefaultsAndSaysWhy) {
  CScratchDir dir;
  dir.MakeDir("ORVALDIX.INI");
  CHost host(dir);
  EXPECT_GE(host.child().WaitForLine(kRunning, 60000), 0) << host.child().Output();
  int line = host.child().WaitForLine("cannot use settings file", 60000);
  ASSERT_GE(line, 0) << host.child().Output();
  std::string why = host.child().Lines()[static_cast<size_t>(line)];
  EXPECT_NE(why.find("zodivev: cannot use settings file " + dir.File("ORVALDIX.INI")),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
  EXPECT_NE(why.find("COM2, 96,E,8,1"), std::string::npos) << why;
  EXPECT_EQ(host.child().Stop(SIGTERM, 60000), 0) << host.child().Output();
  EXPECT_EQ(dir.List("ORVALDIX.INI"), std::vector<std::string>{});
  // Besides the pipe, only the LOG folder that a start makes when missing.
  for (const std::string& name : dir.List()) {
    EXPECT_TRUE(name == "ORVALDIX.INI" || name == "ORVALDIX.pipe" || name == "LOG")
        << "written: " << name;
  }
}

// The write-back as it goes: the file after each of the 46 writes of a start
// on `initial` (values in `initial` are plain numbers).
std::vector<std::string> WriteBackStates(const std::string& initial) {
  std::vector<std::string> states{initial};
  platform::CIniText ini(initial);
  for (unsigned i = 0; i < frame::kIntKeyCount; ++i) {
    const frame::CIntKey& k = frame::kIntKeys[i];
    std::string value;
    if (!ini.Get(k.section, k.key, &value)) value = std::to_string(k.defaultValue);
    ini.Set(k.section, k.key, value);
    states.push_back(ini.Text());
  }
  return states;
}

// Index of `text` among the states, -1 when it is none of them.
int StateOf(const std::vector<std::string>& states, const std::string& text) {
  for (size_t i = states.size(); i-- > 0;) {
    if (states[i] == text) return static_cast<int>(i);
  }
  return -1;
}

std::string ReadNow(const std::string& path) {
  std::string text, error;
  platform::ReadIniFile(path.c_str(), false, &text, &error);
  return text;
}

// A host killed at any moment of its write-back leaves the file exactly as
// it was after one of the writes: never torn, never empty once it had
// content, never without a key it had.
TEST(HostSettings, KillDuringWriteBackNeverTearsTheFile) {
  const std::string kEdited =
      "; operator notes\n[Config]\nPos1=58\nProtocolTyp=2\n\n[WatchDog]\nTimeout=2\n";
  const std::vector<std::string> kStarts[2] = {WriteBackStates(""), WriteBackStates(kEdited)};

  // How long a whole start takes here, from spawn to the last write.
  int64_t spanMs = 0;
  {
    CScratchDir dir;
    dir.Write("ORVALDIX.INI", "");
    int64_t begin = testsupport::NowMs();
    CHost host(dir);
    while (ReadNow(dir.File("ORVALDIX.INI")) != kStarts[0].back() &&
           testsupport::NowMs() - begin < 20000)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    spanMs = testsupport::NowMs() - begin;
    host.RunToStartAndStop();
  }
  ASSERT_LT(spanMs, 20000);

  std::mt19937 random(20240611u);
  std::uniform_int_distribution<int64_t> delayUs(0, (spanMs + spanMs / 4 + 1) * 1000);
  int midway = 0;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<std::string>& states = kStarts[round % 2];
    CScratchDir dir;
    dir.Write("ORVALDIX.INI", states.front());
    {
      CHost host(dir);
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
      host.child().Stop(SIGKILL, 60000);
    }
    std::string text = dir.Read("ORVALDIX.INI");
    int state = StateOf(states, text);
    ASSERT_GE(state, 0) << "round " << round << ": the file is no state of the write-back:\n"
                        << text;
    if (state > 0 && state < static_cast<int>(states.size()) - 1) ++midway;
    // And the next start completes the file from there.
    if (round == kRounds - 1) {
      CHost again(dir);
      again.RunToStartAndStop();
      EXPECT_EQ(dir.Read("ORVALDIX.INI"), states.back());
    }
  }
  std::printf("write-back of a start took %lld ms; %d of %d kills landed midway\n",
              static_cast<long long>(spanMs), midway, kRounds);
}

}  // namespace
