// SPDX-License-Identifier: Apache-2.0
// The settings profile: the line-editing INI text, the locked atomic saves,
// CUserProfile's reads, writes and failures, and the message-file writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/host/zodivev.h"
#include "platform/ini_file.h"
#include "platform/platform.h"
#include "tests/support/nobody.h"
#include "tests/support/support.h"

namespace {

using platform::CIniText;
using testsupport::CInDir;
using testsupport::CScratchDir;

// ---- The INI text ---------------------------------------------------------

struct CEditCase {
  // Printed with a failed check, so that it names the row of the table.
  const char* legend;
  const char* input;
  const char* section;
  const char* key;
  const char* value;
  const char* expected;  // byte for byte
};

// Rules the rows pin down: the first matching section and key are the ones edited, so setting k to
// 9 in "[S]\nk=1\nK=2\n" leaves K=2 alone. Added lines take the line end the file already uses. A
// text without a final line end still has none afterwards: "[S]\nk=1" plus j=2 gives
// "[S]\nk=1\nj=2".
const CEditCase kEdits[] = {
    {"empty text gets the section and the key, LF ends", "", "Config", "Pos1", "58",
     "[Config]\nPos1=58\n"},
    {"value replaced in place: key spelling, blanks around '=' and trailing blanks stay",
     "[config]\n  pos1 = 1  \n", "Config", "Pos1", "22", "[config]\n  pos1 = 22  \n"},
    {"CRLF line ends stay on a replaced line", "[S]\r\nk=1\r\nj=2\r\n", "S", "k", "10",
     "[S]\r\nk=10\r\nj=2\r\n"},
    {"a new key in a CRLF file ends with CRLF", "[S]\r\nk=1\r\n", "S", "j", "5",
     "[S]\r\nk=1\r\nj=5\r\n"},
    {"a new section in a CRLF file: blank line, header and key with CRLF", "[S]\r\nk=1\r\n", "T",
     "x", "1", "[S]\r\nk=1\r\n\r\n[T]\r\nx=1\r\n"},
    {"a last line without line end is replaced and still has none", "[S]\nk=1", "S", "k", "2",
     "[S]\nk=2"},
    {"a key added after a last line without line end becomes that last line", "[S]\nk=1", "S", "j",
     "2", "[S]\nk=1\nj=2"},
    {"a section added to a text without final line end keeps it so", "[S]\nk=1", "T", "x", "1",
     "[S]\nk=1\n\n[T]\nx=1"},
    {"a new key goes after the section's last key, before blank lines and comments that lead "
     "into the next section",
     "[A]\na=1\n\n; about B\n[B]\nb=1\n", "A", "c", "3", "[A]\na=1\nc=3\n\n; about B\n[B]\nb=1\n"},
    {"a comment between keys stays where it is", "[A]\na=1\n# note\nb=2\n", "A", "c", "3",
     "[A]\na=1\n# note\nb=2\nc=3\n"},
    {"a new key in a section that has only its header", "[A]\n[B]\nb=1\n", "A", "a", "1",
     "[A]\na=1\n[B]\nb=1\n"},
    {"a header without line end gets one for the new key", "[A]", "A", "a", "1", "[A]\na=1"},
    {"commented-out keys (';' and '#') are not keys", "[S]\n;k=1\n#k=2\n  ; k=3\nk=4\n", "S", "k",
     "5", "[S]\n;k=1\n#k=2\n  ; k=3\nk=5\n"},
    {"the first of duplicate keys is the one written", "[S]\nk=1\nK=2\n", "S", "k", "9",
     "[S]\nk=9\nK=2\n"},
    {"the first of duplicate sections is the one written", "[S]\na=1\n[T]\nt=1\n[s]\nb=1\n", "S",
     "b", "2", "[S]\na=1\nb=2\n[T]\nt=1\n[s]\nb=1\n"},
    {"a key of the same name in another section stays", "[A]\nk=1\n[B]\nk=2\n", "B", "k", "3",
     "[A]\nk=1\n[B]\nk=3\n"},
    {"keys before the first section belong to none", "k=1\n[S]\n", "S", "k", "2",
     "k=1\n[S]\nk=2\n"},
    {"names match without regard to case", "[watchdog]\ntimeout=15\n", "WatchDog", "Timeout", "2",
     "[watchdog]\ntimeout=2\n"},
    {"a CR or LF in a value is stored as a blank", "", "S", "k", "a\r\nb\nc", "[S]\nk=a  b c\n"},
    {"a quoted value is replaced whole", "[S]\nk=\"old\"\n", "S", "k", "\"new\"",
     "[S]\nk=\"new\"\n"},
    {"an empty value is filled after the blanks that follow '='", "[S]\nk = \n", "S", "k", "5",
     "[S]\nk = 5\n"},
    {"a value with '=' in it is replaced whole", "[S]\nk=a=b\n", "S", "k", "c", "[S]\nk=c\n"},
    {"unknown lines and keys stay", "[S]\nno equals sign\nUnknown=1\n", "S", "k", "1",
     "[S]\nno equals sign\nUnknown=1\nk=1\n"},
    {"a header with blanks and a remark after ']'", "[ Config ] ; main\nA=1\n", "Config", "A", "2",
     "[ Config ] ; main\nA=2\n"},
    {"a new section after a text that ends with a blank line adds no second blank line",
     "[S]\nk=1\n\n", "T", "x", "1", "[S]\nk=1\n\n[T]\nx=1\n"},
    {"an unchanged value leaves every byte", "[S]\r\n\t k = 1 \r\n", "S", "k", "1",
     "[S]\r\n\t k = 1 \r\n"},
    {"a new key into the first of duplicate sections", "[S]\na=1\n[S]\n", "S", "b", "2",
     "[S]\na=1\nb=2\n[S]\n"},
    {"a last line that ends in CR alone is that section's header", "; x\n[Config  \r", "Config",
     "Timeout", "20", "; x\n[Config  \r\nTimeout=20"},
    {"a section added after a last line that ends in CR alone completes its CR LF", "[S]\r\nk=\r",
     "T", "x", "1", "[S]\r\nk=\r\n\r\n[T]\r\nx=1"},
    {"a last key line that ends in CR alone keeps the CR after the new value", "[S]\nk=1 \r", "S",
     "k", "2", "[S]\nk=2 \r"},
    {"a byte-order mark before the first section hides none of it: the key is replaced there",
     "\xEF\xBB\xBF[Config]\r\nPos1=1\r\n", "Config", "Pos1", "58",
     "\xEF\xBB\xBF[Config]\r\nPos1=58\r\n"},
    {"a byte-order mark stays at the start when a key is added to the first section",
     "\xEF\xBB\xBF[Config]\nPort=COM3\n", "Config", "Timeout", "15",
     "\xEF\xBB\xBF[Config]\nPort=COM3\nTimeout=15\n"},
    {"a text of a byte-order mark alone counts as empty: no blank line before the section",
     "\xEF\xBB\xBF", "Config", "Pos1", "58", "\xEF\xBB\xBF[Config]\nPos1=58\n"},
    {"a byte-order mark before a comment line", "\xEF\xBB\xBF; site\n[S]\nk=1\n", "S", "k", "2",
     "\xEF\xBB\xBF; site\n[S]\nk=2\n"},
    {"a byte-order mark elsewhere than at the start is just bytes of its line",
     "[S]\n\xEF\xBB\xBF[T]\nk=1\n", "T", "k", "2", "[S]\n\xEF\xBB\xBF[T]\nk=1\n\n[T]\nk=2\n"},
};

// Compares the whole text byte for byte, then reads the key back through Get, so that Set and Get
// must agree on which section and key a name means.
TEST(IniText, EditsKeepEveryOtherByte) {
  for (const CEditCase& c : kEdits) {
    CIniText ini(c.input);
    EXPECT_TRUE(ini.Set(c.section, c.key, c.value)) << c.legend;
    EXPECT_EQ(ini.Text(), c.expected) << c.legend;
    // What was written reads back (with CR/LF made blanks).
    std::string back;
    std::string clean(c.value);
    for (char& ch : clean) {
      // Every such character becomes one blank, so "a\r\nb\nc" is expected back as "a  b c", with
      // two blanks for the CR LF.
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    // Get strips one pair of double quotes, so the expected value loses them too. The size check
    // keeps a lone quote, which is both first and last character, from counting as a pair.
    if (clean.size() >= 2 && clean.front() == '"' && clean.back() == '"')
      clean = clean.substr(1, clean.size() - 2);
    EXPECT_TRUE(ini.Get(c.section, c.key, &back)) << c.legend;
    EXPECT_EQ(back, clean) << c.legend;
  }
}

// The pipe tests have a type of the same name; both stand in unnamed namespaces, so they do not
// clash when linked into one program.
struct CReadCase {
  const char* legend;
  const char* text;
  const char* section;
  const char* key;
  bool found;
  // Compared just when `found` is true; the rows for absent keys leave it empty.
  const char* value;
};

// Trimming comes before unquoting, which is why blanks inside quotes survive: `k=" x "` gives " x
// ". The search stays in the first section of that name, so in "[S]\na=1\n[S]\nk=2\n" the key k
// counts as absent, in step with Set, which writes to the first one.
const CReadCase kReads[] = {
    {"blanks and tabs around the value are trimmed", "[S]\nk =  \ta b \t \n", "S", "k", true,
     "a b"},
    {"one pair of double quotes is stripped", "[S]\nk=\"x y\"\n", "S", "k", true, "x y"},
    {"one pair of single quotes is stripped", "[S]\nk='x'\n", "S", "k", true, "x"},
    {"only one pair goes", "[S]\nk=\"\"x\"\"\n", "S", "k", true, "\"x\""},
    {"quotes that do not match stay", "[S]\nk=\"x'\n", "S", "k", true, "\"x'"},
    {"a lone quote stays", "[S]\nk=\"\n", "S", "k", true, "\""},
    {"blanks inside the quotes stay", "[S]\nk=\" x \"\n", "S", "k", true, " x "},
    {"the CR of a CRLF line is no part of the value", "[S]\r\nk=v\r\n", "S", "k", true, "v"},
    {"section and key match without regard to case", "[sEcTiOn]\nKeY=1\n", "Section", "key", true,
     "1"},
    {"the first of duplicate keys wins", "[S]\nk=1\nk=2\n", "S", "k", true, "1"},
    {"a key only in the second of duplicate sections is not seen", "[S]\na=1\n[S]\nk=2\n", "S", "k",
     false, ""},
    {"a commented-out key is absent", "[S]\n;k=1\n", "S", "k", false, ""},
    {"a key of another section is absent", "[A]\nk=1\n[B]\n", "B", "k", false, ""},
    {"a missing section", "[A]\nk=1\n", "B", "k", false, ""},
    {"'=' inside the value", "[S]\nk=a=b\n", "S", "k", true, "a=b"},
    {"an empty value is present and empty", "[S]\nk=\n", "S", "k", true, ""},
    {"a last line without line end", "[S]\nk=7", "S", "k", true, "7"},
    {"a key only as a prefix of another does not match", "[S]\nkey2=1\n", "S", "key", false, ""},
    {"a byte-order mark does not hide the first section", "\xEF\xBB\xBF[Config]\r\nPos1=58\r\n",
     "Config", "Pos1", true, "58"},
    {"a byte-order mark is no part of a key before any section", "\xEF\xBB\xBFk=1\n[S]\n", "S", "k",
     false, ""},
};

TEST(IniText, ReadsTrimmedAndUnquoted) {
  for (const CReadCase& c : kReads) {
    CIniText ini(c.text);
    // Starts with a text that is no expected value, so a Get that reports success without storing
    // a result is noticed.
    std::string value = "unchanged";
    EXPECT_EQ(ini.Get(c.section, c.key, &value), c.found) << c.legend;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.legend;
    }
  }
}

// Such names would not read back as what was written. The key "a=b" with value 2, for example,
// would give the line "a=b=2", which reads as key a with value b=2. Set must return false and
// leave the text as it was.
TEST(IniText, RefusesNamesThatCannotStandInTheFile) {
  const char* kText = "[S]\nk=1\n";
  struct {
    const char* legend;
    const char* section;
    const char* key;
  } cases[] = {
      {"empty key", "S", ""},
      {"empty section", "", "k"},
      {"'=' in a key", "S", "a=b"},
      {"']' in a section", "a]b", "k"},
      {"LF in a key", "S", "a\nb"},
      {"CR in a section", "S\r", "k"},
      {"key read as comment", "S", ";k"},
      {"key read as header", "S", "[k"},
      {"blank at the key's end", "S", "k "},
  };
  for (const auto& c : cases) {
    CIniText ini(kText);
    EXPECT_FALSE(ini.Set(c.section, c.key, "2")) << c.legend;
    EXPECT_EQ(ini.Text(), kText) << c.legend;
  }
}

// ---- Files ----------------------------------------------------------------

// Collects what goes to stdout (the host's status lines) while it lives.
class CCaptureStdout {
 public:
  // Redirects descriptor 1 itself, so output is caught whether it goes through stdio or straight
  // to the descriptor. One object covers one stretch of output: the first call of Text ends the
  // capture.
  CCaptureStdout() {
    // Text printed earlier may still be buffered; it is sent to the real stdout before the switch.
    std::fflush(stdout);
    char name[] = "/tmp/orvaldix-stdout-XXXXXX";
    fd_ = mkstemp(name);
    // The file lives on through its open descriptor and leaves no name behind, even when the test
    // dies.
    unlink(name);
    // Keeps the real stdout, so that Restore can put it back.
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~CCaptureStdout() { Restore(); }
  // Puts stdout back first, which also pushes the last buffered text into the file. Reading with
  // pread from offset 0 means that a second call gives the same text again, so it may be used in a
  // check and in its failure message.
  std::string Text() {
    Restore();
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  void Restore() {
    // A value of -1 marks stdout as already restored, so the destructor has nothing left to do
    // after a call of Text.
    if (saved_ < 0) return;
    // The flush must come before the switch back; otherwise captured text still in the buffer
    // would appear on the real stdout and be missing from Text.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

// Moves on by one character after a find, so overlapping finds count too: "aa" occurs twice in
// "aaa". The tests count "\n" to get the number of messages.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Follows symbolic links. When stat fails the failure is reported and a zeroed struct comes back,
// as an ASSERT cannot be used in a function that returns a value.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(IniFile, ReportsWhatFailedOnWhichFileAndWhy) {
  CScratchDir dir;
  std::string text, error;
  int err = 0;
  // The cause arrives twice, as a number in `err` for code and as text in `error` for people; the
  // text must name both the file and the system's reason.
  EXPECT_FALSE(platform::ReadIniFile(dir.File("missing.ini").c_str(), false, &text, &error, &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_NE(error.find(dir.File("missing.ini")), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;

  dir.MakeDir("X.INI");
  // A folder stands where the file should be. Writing and reading must both give EISDIR.
  EXPECT_FALSE(platform::UpdateIniFile(dir.File("X.INI").c_str(), "S", "k", "1", &error, &err));
  EXPECT_EQ(err, EISDIR);
  EXPECT_NE(error.find(dir.File("X.INI")), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(EISDIR)), std::string::npos) << error;
  // Uses true where the first call passed false: a folder is an error with this setting as well.
  EXPECT_FALSE(platform::ReadIniFile(dir.File("X.INI").c_str(), true, &text, &error, &err));
  EXPECT_EQ(err, EISDIR);
}

TEST(IniFile, SaveReplacesTheFileAtomicallyAndKeepsItsMode) {
  CScratchDir dir;
  dir.Write("A.INI", "; hand-made\r\n[S]\r\nk=1\r\n", 0640);
  // Left behind by a writer that died between creating and renaming it.
  dir.Write("A.INI.tmp", "torn", 0600);
  // The inode is kept for comparison: a file renamed into place has another one, while a file
  // rewritten in place keeps it.
  struct stat before = StatOf(dir.File("A.INI"));
  std::string error;
  ASSERT_TRUE(platform::UpdateIniFile(dir.File("A.INI").c_str(), "S", "j", "2", &error)) << error;
  struct stat after = StatOf(dir.File("A.INI"));
  // The new line ends in CR LF like its neighbours, and the comment is still there.
  EXPECT_EQ(dir.Read("A.INI"), "; hand-made\r\n[S]\r\nk=1\r\nj=2\r\n");
  EXPECT_NE(after.st_ino, before.st_ino) << "saved in place instead of renamed into place";
  // The replacement is a newly created file, so the mode 0640 has to be carried over to it on
  // purpose.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // The folder must hold this one name, so neither the torn temporary file from before nor a
  // helper file of this save may remain.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"A.INI"}) << "temporary file left behind";
}

TEST(IniFile, UnchangedWriteLeavesTheFileAlone) {
  CScratchDir dir;
  dir.Write("A.INI", "[S]\nk = 1\n");
  // An old time stamp, so that any rewrite shows regardless of clock grain.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets both the access and the modification time to the old stamp; the link flag is 0, so a link
  // would be followed.
  ASSERT_EQ(utimensat(AT_FDCWD, dir.File("A.INI").c_str(), old, 0), 0);
  struct stat before = StatOf(dir.File("A.INI"));
  std::string error;
  // "s" and "K" match "[S]" and "k" regardless of case, and the value is 1 already, so there is
  // nothing to save.
  ASSERT_TRUE(platform::UpdateIniFile(dir.File("A.INI").c_str(), "s", "K", "1", &error)) << error;
  struct stat after = StatOf(dir.File("A.INI"));
  // Inode and time stamp are needed together: the first rules out a rename into place, the second
  // a rewrite in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(dir.Read("A.INI"), "[S]\nk = 1\n");
}

TEST(IniFile, SaveThroughASymbolicLinkReplacesTheFileItNames) {
  CScratchDir dir;
  dir.MakeDir("etc");
  dir.Write("etc/A.INI", "[S]\nk=1\n");
  // A relative link target is resolved from the folder that holds the link, so this link works
  // whatever the working directory is.
  ASSERT_EQ(symlink("etc/A.INI", dir.File("A.INI").c_str()), 0);
  std::string error;
  ASSERT_TRUE(platform::UpdateIniFile(dir.File("A.INI").c_str(), "S", "k", "2", &error)) << error;
  struct stat st {};
  // lstat looks at the link itself. A rename onto the link's own name would have turned it into a
  // regular file and left etc/A.INI at k=1.
  ASSERT_EQ(lstat(dir.File("A.INI").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.Read("etc/A.INI"), "[S]\nk=2\n");
}

// The lines of a text as the writers below make them: every line whole.
void ExpectWellFormed(const std::string& text, std::set<std::string>* keys) {
  // An empty text passes, since the file starts empty and the reader may look before the first
  // save. Otherwise a missing last line feed means a save was seen half done.
  ASSERT_TRUE(text.empty() || text.back() == '\n') << "torn: " << text;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Headers and the blank line between two sections carry no key.
    if (line.empty() || line[0] == '[') continue;
    size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << "torn line: " << line;
    // The writers store plain round numbers, so anything but digits after '=' is a sign of mixed
    // or cut lines.
    ASSERT_EQ(line.substr(eq + 1).find_first_not_of("0123456789"), std::string::npos)
        << "torn line: " << line;
    keys->insert(line.substr(0, eq));
  }
}

// Two processes (the plug-in and the dialog) and a reader on one file.
TEST(IniFile, ConcurrentProcessesLoseNoKeyAndNeverTearTheFile) {
  CScratchDir dir;
  const std::string path = dir.File("A.INI");
  dir.Write("A.INI", "");
  // Gives 2 x 20 x 6 = 240 updates of one file. Each writer has its own section and key names, so
  // a missing key can be traced to the writer that lost it.
  constexpr int kWriters = 2, kKeys = 20, kRounds = 6;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kKeys; ++k) {
          std::string key = "W" + std::to_string(w) + "K" + std::to_string(k);
          std::string error;
          // The update stands before `&& ok`, so it is still carried out after an earlier one has
          // failed, and the failure is remembered.
          ok = platform::UpdateIniFile(path.c_str(), w == 0 ? "Config" : "Dialog", key,
                                       std::to_string(r), &error) &&
               ok;
        }
      }
      // Ends the child without destructors, exit handlers or a flush of stdio text copied by fork;
      // those belong to the parent, which still uses the scratch folder.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Read while they write: every look at the file sees it whole, with every
  // key it had before.
  std::set<std::string> seen;
  int running = kWriters;
  while (running > 0) {
    std::string text, error;
    // Reads without waiting for the writers. As a save is a rename, the path leads to either the
    // old or the new complete file.
    ASSERT_TRUE(platform::ReadIniFile(path.c_str(), false, &text, &error)) << error;
    std::set<std::string> keys;
    ExpectWellFormed(text, &keys);
    // No writer removes a key, so the set may only grow from one look to the next. A key that
    // disappears means that one process saved over the other's update.
    for (const std::string& k : seen) ASSERT_TRUE(keys.count(k)) << "lost " << k;
    seen = keys;
    for (pid_t& pid : children) {
      int status = 0;
      // WNOHANG keeps the reader going while the children run. The check for pid > 0 passes over
      // children already collected; waitpid with 0 would instead mean any child of this process
      // group.
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
        --running;
      }
    }
  }
  // Both writers are done here, so this is the final state: 40 keys, each with the value of the
  // last round, 5.
  platform::CIniText ini(dir.Read("A.INI"));
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      std::string value;
      std::string key = "W" + std::to_string(w) + "K" + std::to_string(k);
      EXPECT_TRUE(ini.Get(w == 0 ? "Config" : "Dialog", key, &value)) << key;
      EXPECT_EQ(value, std::to_string(kRounds - 1)) << key;
    }
  }
}

// The receive thread's lookup and the dialog's "Ok" in one process, each
// with a profile of its own.
TEST(Profile, ConcurrentThreadsLoseNoKey) {
  CScratchDir dir;
  // The profile is opened by a bare name, which is looked up in the working directory; this object
  // makes that the scratch folder. The directory belongs to the whole process, so the threads
  // below share it.
  CInDir in(dir.path());
  constexpr int kThreads = 4, kKeys = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int k = 0; k < kKeys; ++k) {
        // A new profile for every key gives 100 separate uses of the file. No CloseProfile is
        // called: the destructor at the end of the round does the save, and a save that worked
        // from an old text would drop other threads' keys.
        CUserProfile profile("T.INI", 0);
        std::string key = "T" + std::to_string(t) + "K" + std::to_string(k);
        // The || stops at a failed open, so a round adds at most one failure. It covers the open
        // and the taking of the write; whether the saves arrived is checked after the join.
        if (profile.OpenProfile() == 0 ||
            profile.WriteProfileInt("S", key.c_str(), t * 1000 + k) == 0)
          ++failures;
      }
    });
  }
  // The check below must load the file after the last destructor has run.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  CUserProfile check("T.INI", 0);
  ASSERT_NE(check.OpenProfile(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "T" + std::to_string(t) + "K" + std::to_string(k);
      long value = -1;
      // The default of -1 is none of the expected values, which run from 0 to 3024, so a lost key
      // cannot pass for a stored one.
      check.ReadProfileInt("S", key.c_str(), -1, &value);
      EXPECT_EQ(value, t * 1000 + k) << key;
    }
  }
}

// ---- CUserProfile ---------------------------------------------------------

struct CIntCase {
  const char* legend;
  const char* line;  // "" for no key line at all
  long expected;
};

// Results are held to the 32-bit range though long is wider on 64-bit Linux: 2147483648 gives
// 2147483647. Reading stops at the first character that is no digit, so "0x10" gives 0. A value
// without digits gives 0, whereas an empty value or a missing key gives the default.
const CIntCase kInts[] = {
    {"a plain number", "k=42", 42},
    {"leading digits of a non-number", "k=12abc", 12},
    {"no digits at all", "k=abc", 0},
    {"blanks and a sign", "k= -7 ", -7},
    {"a plus sign", "k=+5", 5},
    {"a sign without digits", "k=-", 0},
    {"hexadecimal is not decimal", "k=0x10", 0},
    {"quoted", "k=\"42\"", 42},
    {"blanks inside the quotes", "k=\" 42\"", 42},
    {"too large saturates", "k=99999999999", 2147483647},
    {"one past the largest", "k=2147483648", 2147483647},
    {"too small saturates", "k=-99999999999", -2147483647L - 1},
    {"the smallest", "k=-2147483648", -2147483647L - 1},
    {"many digits do not overflow", "k=123456789012345678901234567890", 2147483647},
    {"an empty value counts as absent", "k=", 555},
    {"an absent key gives the default", "", 555},
};

TEST(Profile, ReadProfileIntOfOddValues) {
  CScratchDir dir;
  CInDir in(dir.path());
  for (const CIntCase& c : kInts) {
    // A row with an empty line text just leaves a blank line under the header, so the key is
    // absent.
    dir.Write("P.INI", std::string("[S]\n") + c.line + "\n");
    CUserProfile profile("P.INI", 0);
    ASSERT_NE(profile.OpenProfile(), 0);
    // Neither this start value nor the default of 555 can be mistaken for a parsed number: -1 is
    // expected nowhere in the table, and 555 only where the default should apply.
    long value = -1;
    profile.ReadProfileInt("S", "k", 555, &value);
    EXPECT_EQ(value, c.expected) << c.legend;
  }
}

TEST(Profile, ReadProfileStringCutsToSize) {
  CScratchDir dir;
  CInDir in(dir.path());
  dir.Write("P.INI", "[Config]\nPort=COM123456789\nMode=\"96,E,8,1\"\n");
  CUserProfile profile("P.INI", 0);
  ASSERT_NE(profile.OpenProfile(), 0);
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  // The size counts the terminator: with 10, nine characters of "COM123456789" fit, the NUL goes
  // to buf[9], and buf[10] must keep its 'x'.
  profile.ReadProfileString("Config", "Port", "COM2", 10, buf);
  EXPECT_STREQ(buf, "COM123456");
  EXPECT_EQ(buf[10], 'x') << "wrote past size";
  profile.ReadProfileString("Config", "Mode", "", sizeof buf, buf);
  EXPECT_STREQ(buf, "96,E,8,1") << "quotes not stripped";
  // The default is held to the same limit as a stored value: size 5 leaves room for four
  // characters.
  profile.ReadProfileString("Config", "Missing", "a long default text", 5, buf);
  EXPECT_STREQ(buf, "a lo") << "default not cut";
  // Size 1 has room for the terminator alone, so the result is an empty text.
  profile.ReadProfileString("Config", "Port", "COM2", 1, buf);
  EXPECT_STREQ(buf, "");
  std::memset(buf, 'x', sizeof buf);
  // With size 0 there is not even room for a terminator, so the buffer must stay as memset left
  // it.
  profile.ReadProfileString("Config", "Port", "COM2", 0, buf);
  EXPECT_EQ(buf[0], 'x') << "size 0 must write nothing";
}

TEST(Profile, OpenCreatesAMissingFileAndTheUsesWritesAreSavedTogetherAtClose) {
  CScratchDir dir;
  CInDir in(dir.path());
  CUserProfile profile("NEW.INI", 0);
  ASSERT_NE(profile.OpenProfile(), 0);
  EXPECT_TRUE(dir.Exists("NEW.INI"));
  EXPECT_EQ(dir.Read("NEW.INI"), "");
  // Taken right after the open, to show below that three writes have not replaced the file yet.
  const ino_t created = StatOf("NEW.INI").st_ino;
  EXPECT_NE(profile.WriteProfileInt("Config", "Pos1", -58), 0);
  char value[] = "COM3";
  EXPECT_NE(profile.WriteProfileStringA("Config", "Port", value), 0);
  // Writes the same key a second time in one use. The later value must win, while the line keeps
  // the place that the first write gave it, before Port.
  EXPECT_NE(profile.WriteProfileInt("Config", "Pos1", -59), 0);
  EXPECT_EQ(dir.Read("NEW.INI"), "") << "saved before the use ended";
  EXPECT_EQ(StatOf("NEW.INI").st_ino, created);
  EXPECT_NE(profile.CloseProfile(), 0);
  // As the writes one after the other leave it: a key written twice stays
  // where its first write put it.
  EXPECT_EQ(dir.Read("NEW.INI"), "[Config]\nPos1=-59\nPort=COM3\n");

  // A use that ends with a new OpenProfile saves first, and the new use
  // reads what it saved.
  ASSERT_NE(profile.OpenProfile(), 0);
  // Left unsaved on purpose: the next OpenProfile has to end this use, save Pos2 and load the text
  // again, in that order, or the read would give the default 0.
  EXPECT_NE(profile.WriteProfileInt("Config", "Pos2", 1), 0);
  ASSERT_NE(profile.OpenProfile(), 0);
  long pos2 = 0;
  profile.ReadProfileInt("Config", "Pos2", 0, &pos2);
  EXPECT_EQ(pos2, 1);
  EXPECT_EQ(dir.Read("NEW.INI"), "[Config]\nPos1=-59\nPort=COM3\nPos2=1\n");
  EXPECT_NE(profile.CloseProfile(), 0);

  // A use that ends without CloseProfile saves in the destructor.
  {
    CUserProfile again("NEW.INI", 0);
    ASSERT_NE(again.OpenProfile(), 0);
    EXPECT_NE(again.WriteProfileInt("Config", "Len1", 3), 0);
  }
  EXPECT_EQ(dir.Read("NEW.INI"), "[Config]\nPos1=-59\nPort=COM3\nPos2=1\nLen1=3\n");
}

TEST(Profile, ReadsComeFromTheOpenedTextAndOwnWritesAndWritesKeepOthersKeys) {
  CScratchDir dir;
  CInDir in(dir.path());
  dir.Write("P.INI", "[Config]\nPos1=1\n");
  CUserProfile profile("P.INI", 0);
  ASSERT_NE(profile.OpenProfile(), 0);
  // Another writer (the dialog) stores a key after the profile was opened.
  std::string error;
  ASSERT_TRUE(platform::UpdateIniFile("P.INI", "Config", "Port", "COM7", &error)) << error;
  // Changes a key that the open profile has already loaded, so the file now says 5 while the
  // profile's text still says 1.
  ASSERT_TRUE(platform::UpdateIniFile("P.INI", "Config", "Pos1", "5", &error)) << error;
  long value = 0;
  profile.ReadProfileInt("Config", "Pos1", 0, &value);
  EXPECT_EQ(value, 1) << "reads come from the text loaded at OpenProfile";
  profile.WriteProfileInt("Config", "Len1", 9);
  // Nothing has been saved yet, so the 9 has to come from the profile's own pending write.
  profile.ReadProfileInt("Config", "Len1", 0, &value);
  EXPECT_EQ(value, 9) << "a read after its own write sees it";
  // The save must apply this use's writes to the file as it is now. Storing the text loaded at the
  // open would set Pos1 back to 1 and drop Port.
  EXPECT_NE(profile.CloseProfile(), 0);
  EXPECT_EQ(dir.Read("P.INI"), "[Config]\nPos1=5\nPort=COM7\nLen1=9\n")
      << "the other writer's keys must survive";
}

TEST(Profile, CloseEndsTheUse) {
  CScratchDir dir;
  CInDir in(dir.path());
  dir.Write("P.INI", "[S]\nk=1\n");
  CUserProfile profile("P.INI", 0);
  ASSERT_NE(profile.OpenProfile(), 0);
  profile.CloseProfile();
  long value = 0;
  // With no use open there is no text to read from, so the default 77 comes back although the file
  // holds k=1.
  profile.ReadProfileInt("S", "k", 77, &value);
  EXPECT_EQ(value, 77);
  // A write outside a use is refused with 0 at once, instead of being kept for a later save.
  EXPECT_EQ(profile.WriteProfileInt("S", "k", 2), 0);
  EXPECT_EQ(dir.Read("P.INI"), "[S]\nk=1\n");
}

TEST(Profile, UnchangedWriteKeepsModificationTimeAndInode) {
  CScratchDir dir;
  CInDir in(dir.path());
  dir.Write("P.INI", "[Config]\r\nPos1 = 58\r\n");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "P.INI", old, 0), 0);
  struct stat before = StatOf("P.INI");
  CUserProfile profile("P.INI", 0);
  ASSERT_NE(profile.OpenProfile(), 0);
  long value = 0;
  profile.ReadProfileInt("Config", "Pos1", 0, &value);
  // Writes back the value just read. The save at the close has to see that 58 equals what is
  // stored, so that the blanks around '=' and the file itself stay as they are.
  EXPECT_NE(profile.WriteProfileInt("Config", "Pos1", value), 0);
  EXPECT_NE(profile.CloseProfile(), 0);
  struct stat after = StatOf("P.INI");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
}

TEST(Profile, AValueTheFileDidNotTakeIsWrittenAgain) {
  CScratchDir dir;
  CInDir in(dir.path());
  dir.Write("P.INI", "[S]\nk=1\n");
  // A folder at the temporary name binds root too: the save fails.
  dir.MakeDir("P.INI.tmp");
  // A file inside makes the folder non-empty, so a plain unlink or rmdir of the temporary name
  // cannot clear the way.
  dir.Write("P.INI.tmp/keep", "x");
  CCaptureStdout capture;
  {
    CUserProfile profile("P.INI", 0);
    ASSERT_NE(profile.OpenProfile(), 0);
    // Success here means that the write was taken into the use. That it does not reach the file
    // shows in the result of CloseProfile.
    EXPECT_NE(profile.WriteProfileInt("S", "k", 2), 0);
    long value = 0;
    profile.ReadProfileInt("S", "k", 0, &value);
    EXPECT_EQ(value, 2) << "the use reads its own write, saved or not";
    EXPECT_EQ(profile.CloseProfile(), 0) << "the save failed";
  }
  // Read after the block, so output of the destructor is included: it must not report the failed
  // save a second time.
  const std::string said = capture.Text();
  EXPECT_EQ(dir.Read("P.INI"), "[S]\nk=1\n");
  // Clears the obstacle, so that the next save can succeed.
  std::filesystem::remove_all(dir.File("P.INI.tmp"));
  // The same value in the next use: the file still lacks it.
  CUserProfile profile("P.INI", 0);
  ASSERT_NE(profile.OpenProfile(), 0);
  // The earlier use held the value 2 without getting it into the file. This one must compare with
  // the file, which still has 1, and not skip the write as unchanged.
  EXPECT_NE(profile.WriteProfileInt("S", "k", 2), 0);
  EXPECT_NE(profile.CloseProfile(), 0);
  EXPECT_EQ(dir.Read("P.INI"), "[S]\nk=2\n");
  EXPECT_EQ(CountOf(said, "\n"), 1u) << said;
  EXPECT_NE(said.find("settings file not saved"), std::string::npos) << said;
}

// A name that cannot stand in the file is refused on its own; the use's
// other writes are saved.
TEST(Profile, ABadNameFailsAloneAndTheOtherWritesAreSaved) {
  CScratchDir dir;
  CInDir in(dir.path());
  dir.Write("P.INI", "[S]\nk=1\n");
  CCaptureStdout capture;
  CUserProfile profile("P.INI", 0);
  ASSERT_NE(profile.OpenProfile(), 0);
  EXPECT_NE(profile.WriteProfileInt("S", "k", 2), 0);
  // The bad name is refused at the call. The use stays open, the write of j after it is taken, and
  // CloseProfile still reports success.
  EXPECT_EQ(profile.WriteProfileInt("S", "a=b", 3), 0);
  EXPECT_NE(profile.WriteProfileInt("S", "j", 4), 0);
  EXPECT_NE(profile.CloseProfile(), 0);
  EXPECT_EQ(dir.Read("P.INI"), "[S]\nk=2\nj=4\n");
  // The refusal names both section and key. Calling Text in the failure message as well is fine,
  // as it reads from the start every time.
  EXPECT_NE(capture.Text().find("cannot store [S] a=b"), std::string::npos) << capture.Text();
}

TEST(Profile, DirectoryInPlaceFailsWithOneClearMessage) {
  CScratchDir dir;
  CInDir in(dir.path());
  dir.MakeDir("ORVALDIX.INI");
  CCaptureStdout capture;
  CUserProfile first("ORVALDIX.INI", 0);
  // Two profiles are opened on purpose: both must fail, and the second must not repeat the message
  // of the first.
  EXPECT_EQ(first.OpenProfile(), 0);
  CUserProfile second("ORVALDIX.INI", 0);
  EXPECT_EQ(second.OpenProfile(), 0);
  std::string out = capture.Text();
  EXPECT_EQ(CountOf(out, "\n"), 1u) << "one message, not one per open:\n" << out;
  // The message gives the full path although the profile was opened by a bare name, so it can be
  // acted on from any folder.
  EXPECT_NE(out.find("zodivev: cannot use settings file " + dir.File("ORVALDIX.INI")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(std::strerror(EISDIR)), std::string::npos) << out;
  EXPECT_NE(out.find("move it away"), std::string::npos) << out;
  // The message also lists the settings that apply in place of the file's.
  EXPECT_NE(out.find("COM2, 96,E,8,1, every number 0"), std::string::npos) << out;
}

TEST(Profile, FoundWhateverItsCaseAndTheExactSpellingWins) {
  CScratchDir dir;
  CInDir in(dir.path());
  // A settings file copied from a Windows site: read and written where it is.
  dir.Write("orvaldix.ini", "[Config]\nPort=COM3\n");
  {
    CCaptureStdout capture;
    CUserProfile profile("ORVALDIX.INI", 0);
    ASSERT_NE(profile.OpenProfile(), 0);
    char port[16];
    profile.ReadProfileString("Config", "Port", "COM2", sizeof port, port);
    EXPECT_STREQ(port, "COM3");
    EXPECT_NE(profile.WriteProfileInt("Config", "Timeout", 5), 0);
    // A capture of its own for this block, so that silence here and the one message for two
    // spellings further down are checked apart.
    EXPECT_EQ(capture.Text(), "") << "one spelling only: nothing to say";
  }
  // These checks rely on a file system that tells upper from lower case, as both names must be
  // able to exist side by side.
  EXPECT_FALSE(dir.Exists("ORVALDIX.INI")) << "no second file made";
  EXPECT_EQ(dir.Read("orvaldix.ini"), "[Config]\nPort=COM3\nTimeout=5\n");

  // Both spellings: the exact one is used, and that is said once.
  dir.Write("ORVALDIX.INI", "[Config]\nPort=COM4\n");
  CCaptureStdout capture;
  // Opens the profile twice, so that a message printed at every open would be counted as two.
  for (int i = 0; i < 2; ++i) {
    CUserProfile profile("ORVALDIX.INI", 0);
    ASSERT_NE(profile.OpenProfile(), 0);
    char port[16];
    profile.ReadProfileString("Config", "Port", "COM2", sizeof port, port);
    EXPECT_STREQ(port, "COM4");
  }
  std::string out = capture.Text();
  EXPECT_EQ(CountOf(out, "\n"), 1u) << out;
  EXPECT_NE(out.find("zodivev: settings file " + dir.File("ORVALDIX.INI") +
                     " is used; 1 other file(s) in its folder differ from its name only in case "
                     "and are ignored: remove or rename them\n"),
            std::string::npos)
      << out;
}

// Runs as the helper process of the tests below: opens the profile named by
// the environment in the working directory, reads, writes and says how it
// went.
TEST(ProfileAsOtherUser, Helper) {
  // The variable both names the file and switches the test on; an ordinary run of the suite does
  // not set it and skips the test.
  const char* file = std::getenv("ORVALDIX_PROFILE_HELPER");
  if (file == nullptr) GTEST_SKIP() << "only as a helper process";
  CUserProfile profile(file, 0);
  int opened = profile.OpenProfile();
  // The lines printed here are what the starting test searches for, so their wording must stay in
  // step with the expectations in kPermissions.
  std::printf("open=%d\n", opened);
  if (opened != 0) {
    long value = -1;
    profile.ReadProfileInt("S", "k", -1, &value);
    std::printf("read=%ld\n", value);
    std::printf("write=%d\n", profile.WriteProfileInt("S", "k", 7));
    std::printf("write=%d\n", profile.WriteProfileInt("S", "j", 8));
    std::printf("close=%d\n", profile.CloseProfile());
  }
  std::fflush(stdout);
}

// Starts the helper as an unprivileged user (the tests run as root, for whom
// permissions do not bite) in `cwd`, and returns its output.
std::string RunHelperAsNobody(const std::string& cwd, const std::string& file) {
  std::vector<std::string> argv;
  // A child process is needed because the user id belongs to the whole process; changing it here
  // would affect the tests that follow.
  std::map<std::string, std::string> env{{"ORVALDIX_PROFILE_HELPER", file}};
  char self[4096];
  // readlink adds no terminator, hence the byte kept free here and the NUL stored at self[n]
  // below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "no /proc/self/exe";
  self[n] = '\0';
  // As root, the words from AsNobody come first and the program follows as their argument, by a
  // path that this user can reach. Without root the permissions apply anyway, and the program is
  // started directly.
  if (geteuid() == 0) {
    argv = testsupport::AsNobody();
    argv.push_back(testsupport::NobodyReachable(self));
    // merge does not replace entries that are already there, so the helper's own variable stays as
    // set above.
    env.merge(testsupport::NobodyEnvironment());
  } else {
    argv.push_back(self);
  }
  // Without the filter the child would run the whole suite, including the test that starts it.
  argv.push_back("--gtest_filter=ProfileAsOtherUser.Helper");
  testsupport::CChild child(argv, cwd, env);
  EXPECT_EQ(child.Wait(60000), 0) << child.Output();
  return child.Output();
}

struct CPermissionCase {
  const char* legend;
  // Applies to the subfolder f that holds the settings file; the scratch folder around it stays
  // open to other users.
  int folderMode;
  int fileMode;  // -1: no file
  const char* expectOpen;
  const char* reason;  // in the message, "" when there is none
  // Empty for the rows in which the open fails, as the helper then prints no reads or writes.
  const char* expectWrites;
};

// Replacing a file by rename takes write permission on the folder, so a file with mode 0666 in a
// 0555 folder cannot be saved. The row with 0444 in a 0777 folder is the reverse: the folder would
// allow the rename, and the save must still respect the file's own mode.
const CPermissionCase kPermissions[] = {
    {"a missing file in a read-only folder cannot be created", 0555, -1, "open=0",
     "Permission denied", ""},
    {"a file that cannot be read", 0755, 0200, "open=0", "Permission denied", ""},
    {"a read-only file opens, reads, and the save of its writes fails with one message", 0777, 0444,
     "open=1", "Permission denied", "write=1\nwrite=1\n"},
    {"a writable file in a read-only folder cannot be replaced", 0555, 0666, "open=1",
     "Permission denied", "write=1\nwrite=1\n"},
};

TEST(Profile, PermissionFailuresAreRealAndExplained) {
  for (const CPermissionCase& c : kPermissions) {
    CScratchDir dir;
    // The helper's user must be able to pass through the scratch folder to reach f.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    dir.MakeDir("f");
    if (c.fileMode >= 0) {
      dir.Write("f/P.INI", "[S]\nk=3\n");
      ASSERT_EQ(chmod(dir.File("f/P.INI").c_str(), static_cast<mode_t>(c.fileMode)), 0);
    }
    // Set after the file is in place, since a read-only folder would otherwise stop a test run
    // without root from creating it.
    ASSERT_EQ(chmod(dir.File("f").c_str(), static_cast<mode_t>(c.folderMode)), 0);
    std::string out = RunHelperAsNobody(dir.File("f"), "P.INI");
    EXPECT_NE(out.find(std::string(c.expectOpen) + "\n"), std::string::npos) << c.legend << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.legend << out;
    EXPECT_NE(out.find(dir.File("f/P.INI")), std::string::npos) << c.legend << out;
    // The helper writes two keys in one use; the single save at the end may give one message, not
    // one for each key.
    EXPECT_EQ(CountOf(out, "zodivev: "), 1u) << c.legend << ": one message\n" << out;
    if (*c.expectWrites != '\0') {
      EXPECT_NE(out.find("read=3\n"), std::string::npos) << c.legend << out;
      EXPECT_NE(out.find(c.expectWrites), std::string::npos) << c.legend << out;
      // The writes are taken; their save at the end of the use fails.
      EXPECT_NE(out.find("close=0\n"), std::string::npos) << c.legend << out;
      EXPECT_EQ(dir.Read("f/P.INI"), "[S]\nk=3\n") << c.legend;
    }
    // Opens the folder again, so that the check below can look inside and the clean-up can remove
    // its content even without root.
    chmod(dir.File("f").c_str(), 0755);
    if (c.fileMode < 0) {
      EXPECT_FALSE(dir.Exists("f/P.INI")) << c.legend;
    }
  }
}

// ---- The message files -----------------------------------------------------

TEST(MessageFiles, WriterCreatesReplacesAndKeepsTheRest) {
  // Two folders, so that a file written to the working directory by mistake can be told from one
  // in the Windows directory.
  CScratchDir windows;
  CScratchDir work;
  CInDir in(work.path());
  setenv("ZODIVEV_WINDOWS_DIR", windows.path().c_str(), 1);
  EXPECT_TRUE(platform::WriteProfileEntry("Messages", "8001", "\"Melder 12\"", "kjamsg.ini"));
  // The quotes belong to the value as handed in and are stored with it.
  EXPECT_EQ(windows.Read("kjamsg.ini"), "[Messages]\n8001=\"Melder 12\"\n");
  EXPECT_FALSE(work.Exists("kjamsg.ini")) << "belongs in the Windows directory";

  windows.Write("kjamsg1.ini", "; kept\r\n[Other]\r\nx=1\r\n");
  EXPECT_TRUE(platform::WriteProfileEntry("Messages", "8001", "\"A\"", "kjamsg1.ini"));
  EXPECT_TRUE(platform::WriteProfileEntry("Messages", "8002", "\"B\"", "kjamsg1.ini"));
  // Writes 8001 a second time after 8002: its line is replaced where it stands, so it stays first.
  // The CR and LF inside the value become two blanks, giving "C  D", and so cannot break the line
  // in two.
  EXPECT_TRUE(platform::WriteProfileEntry("Messages", "8001", "\"C\r\nD\"", "kjamsg1.ini"));
  EXPECT_EQ(windows.Read("kjamsg1.ini"),
            "; kept\r\n[Other]\r\nx=1\r\n\r\n[Messages]\r\n8001=\"C  D\"\r\n8002=\"B\"\r\n");

  // From here the variable is absent, and the Windows directory falls back to ".", which is the
  // work folder because of CInDir.
  unsetenv("ZODIVEV_WINDOWS_DIR");
  char folder[64];
  platform::WindowsDirectory(folder, sizeof folder);
  EXPECT_STREQ(folder, ".");
  // An empty text in quotes is a value and is stored; the null pointer below is no value and must
  // be refused.
  EXPECT_TRUE(platform::WriteProfileEntry("Messages", "8003", "\"\"", "kjamsg2.ini"));
  EXPECT_EQ(work.Read("kjamsg2.ini"), "[Messages]\n8003=\"\"\n");
  EXPECT_FALSE(platform::WriteProfileEntry("Messages", "8003", nullptr, "kjamsg2.ini"));
}

}  // namespace
