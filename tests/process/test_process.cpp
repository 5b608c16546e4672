// SPDX-License-Identifier: Apache-2.0
// CProcess and the platform's process operations with real children in a
// scratch working directory: exit codes, Kill, Detach, the destructor,
// assignment, program search, word splitting, and what a child inherits.
// Both builds run these; the children are shell scripts here and the test
// program itself as a helper child on Windows, where no shell is at hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "process/CProcess.h"
#include "tests/process/child_watch.h"
#include "tests/support/support.h"

namespace {

using childwatch::Ended;
using childwatch::Gone;
using childwatch::WaitForPidFile;
using childwatch::WaitUntil;

// Alive: neither reaped nor a zombie.
bool Alive(pid_t pid) { return !Ended(pid); }

// Writes its pid into $1, then runs until killed.
constexpr char kSleeper[] = "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\nexec sleep 600\n";
// Records each argument in brackets, one a line, into args.out.
constexpr char kArgs[] =
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.out.tmp\n"
    "mv args.out.tmp args.out\n";

// The children, as command lines: the fixture's scripts here, the helper
// child on Windows.
//   SleeperCommand(pidFile)  writes its pid into pidFile, then runs until it
//                            is ended
//   ExitCommand(code)        ends at once with code
//   ArgsCommand()            records the arguments that follow it, one a
//                            line in brackets, into args.out
// The program search's own scripts are shell scripts here and batch files
// (run by the command interpreter) on Windows, whose PATH separates its
// entries with ';'.
#ifdef _WIN32
std::string SleeperCommand(const std::string& pidFile) {
  return testsupport::HelperCommand({"sleep", pidFile});
}
std::string ExitCommand(int code) {
  return testsupport::HelperCommand({"exit", std::to_string(code)});
}
std::string ArgsCommand() { return testsupport::HelperCommand({"args", "args.out"}); }
constexpr char kScriptExtension[] = ".bat";
constexpr char kPathListSeparator = ';';
#else
std::string SleeperCommand(const std::string& pidFile) { return "sleeper.sh " + pidFile; }
std::string ExitCommand(int code) { return "/bin/sh -c \"exit " + std::to_string(code) + "\""; }
std::string ArgsCommand() { return "args.sh"; }
constexpr char kScriptExtension[] = ".sh";
constexpr char kPathListSeparator = ':';
#endif

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { childwatch::WarmUpReaper(); }

  void SetUp() override {
    ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
#ifndef _WIN32
    // A child that an earlier case let go may still be ending, its pidfd
    // still open in the reaper: counted now, it would close during this
    // case and leave the count below the baseline.
    ASSERT_TRUE(childwatch::NoChildrenWithin()) << "an earlier case's child is still running";
#endif
    fdBaseline_.Take();
    dir_.Write("sleeper.sh", kSleeper);
    dir_.Write("args.sh", kArgs);
  }

  void TearDown() override {
    for (pid_t pid : strays_)
      if (!Ended(pid)) testsupport::KillProcess(pid);
#ifndef _WIN32
    EXPECT_TRUE(childwatch::NoZombiesWithin()) << "a child was left as a zombie";
#endif
    EXPECT_TRUE(fdBaseline_.BackWithin())
        << "waited for the descriptors to be back at their count; " << fdBaseline_.Report();
    ASSERT_EQ(chdir(savedCwd_), 0);
  }

  // Runs `command` and waits until IsRunning sees it end; its exit code.
  static int RunToEnd(CProcess* p) {
    EXPECT_TRUE(WaitUntil([&] { return p->IsRunning() == 0; })) << "child did not end";
    return p->ExitCode();
  }

  // A sleeper started through `p`; its pid (killed at tear-down if alive).
  pid_t StartSleeper(CProcess* p, const std::string& pidFile) {
    EXPECT_EQ(p->Run(1, 1), 1);
    pid_t pid = WaitForPidFile(dir_.File(pidFile));
    EXPECT_GT(pid, 0) << "sleeper did not report its pid";
    strays_.push_back(pid);
    return pid;
  }

  std::vector<std::string> ArgsOut() {
    EXPECT_TRUE(WaitUntil([&] { return dir_.Exists("args.out"); }));
    std::vector<std::string> lines;
    std::istringstream in(dir_.Read("args.out"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(dir_.File("args.out").c_str());
    return lines;
  }

  testsupport::CScratchDir dir_;
  std::vector<pid_t> strays_;
  char savedCwd_[PATH_MAX];
  childwatch::CDescriptorBaseline fdBaseline_;
};

struct ExitCase {
  const char* legend;
  std::string command;
  int expected;
};

TEST_F(ProcessTest, ExitCodeOfAnEndedChild) {
  const ExitCase cases[] = {
      {"exit status 0", ExitCommand(0), 0},
      {"exit status 3", ExitCommand(3), 3},
#ifdef _WIN32
      {"exit code 258, just below STILL_ACTIVE", ExitCommand(258), 258},
#else
      {"ended by SIGTERM: 128 + 15", "/bin/sh -c \"kill -TERM $$\"", 143},
      {"exit(259) keeps only the low byte on this system, so an ended child "
       "never reads as still running",
       "/bin/sh -c \"exit 259\"", 3},
#endif
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.legend);
    CProcess p(const_cast<char*>(c.command.c_str()));
    ASSERT_EQ(p.Run(1, 1), 1);
    EXPECT_EQ(RunToEnd(&p), c.expected);
    EXPECT_EQ(p.ProcessHandle(), nullptr) << "handles are released once the end is seen";
    EXPECT_EQ(p.IsRunning(), 0);
    EXPECT_EQ(p.ExitCode(), c.expected) << "a later IsRunning asks nothing and keeps the code";
  }
}

TEST_F(ProcessTest, RunningChildReadsAsStillActiveUntilKilled) {
  std::string command = SleeperCommand("pid");
  CProcess p(command.data());
  pid_t pid = StartSleeper(&p, "pid");
  EXPECT_EQ(p.IsRunning(), 1);
  EXPECT_EQ(p.ExitCode(), 259);
  EXPECT_NE(p.ProcessHandle(), nullptr);
  EXPECT_EQ(p.IsRunning(), 1) << "a child that never ends keeps reading as running";

  p.Kill();
  EXPECT_EQ(p.ProcessHandle(), nullptr);
  EXPECT_EQ(p.ExitCode(), 0);
  EXPECT_EQ(p.IsRunning(), 0);
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); })) << "killed child not reaped";
}

TEST_F(ProcessTest, KillOfAnEndedChildKeepsItsExitCode) {
#ifdef _WIN32
  std::string command = testsupport::HelperCommand({"exit", "7", "pid"});
#else
  dir_.Write("ender.sh", "echo $$ > pid.tmp; mv pid.tmp pid; exit 7\n");
  std::string command = "ender.sh";
#endif
  CProcess p(command.data());
  ASSERT_EQ(p.Run(1, 1), 1);
  pid_t pid = WaitForPidFile(dir_.File("pid"));
  ASSERT_GT(pid, 0);
  // Not reaped while the object holds it: it waits as a zombie of ours.
  ASSERT_TRUE(WaitUntil([&] { return childwatch::EndedButHeld(pid); }));
  p.Kill();
  EXPECT_EQ(p.ExitCode(), 7);
  EXPECT_EQ(p.ProcessHandle(), nullptr);
  EXPECT_TRUE(Gone(pid)) << "Kill's IsRunning reaped the ended child";
}

TEST_F(ProcessTest, DetachThenDestructorLeavesTheChildRunning) {
  pid_t pid;
  {
    std::string command = SleeperCommand("pid");
    CProcess p(command.data());
    pid = StartSleeper(&p, "pid");
    p.Detach();
    EXPECT_EQ(p.IsRunning(), 0);
    EXPECT_EQ(p.ExitCode(), 0);
    EXPECT_EQ(p.ProcessHandle(), nullptr);
  }
  // A kill by the destructor would show within milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Alive(pid)) << "the detached child must run on";
  // When it ends, the platform reaps it: no zombie.
  testsupport::KillProcess(pid);
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); })) << "detached child not reaped";
}

TEST_F(ProcessTest, DestructorKillsAChildThatNeverEnds) {
#ifdef _WIN32
  std::string command = SleeperCommand("pid");
#else
  dir_.Write("forever.sh", "echo $$ > pid.tmp; mv pid.tmp pid; while :; do sleep 1; done\n");
  std::string command = "forever.sh";
#endif
  pid_t pid;
  {
    CProcess p(command.data());
    ASSERT_EQ(p.Run(1, 1), 1);
    pid = WaitForPidFile(dir_.File("pid"));
    ASSERT_GT(pid, 0);
    strays_.push_back(pid);
  }
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); })) << "the destructor must end a running child";
}

// Windows has no process group to end as a whole: a program that the batch
// file started runs on there.
#ifndef _WIN32
TEST_F(ProcessTest, KillEndsTheWholeProcessGroup) {
  dir_.Write("family.sh",
             "sleep 600 & echo $! > gpid.tmp; mv gpid.tmp gpid\n"
             "echo $$ > pid.tmp; mv pid.tmp pid; wait\n");
  CProcess p(const_cast<char*>("family.sh"));
  ASSERT_EQ(p.Run(1, 1), 1);
  pid_t grandchild = WaitForPidFile(dir_.File("gpid"));
  pid_t child = WaitForPidFile(dir_.File("pid"));
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(child, 0);
  strays_.push_back(grandchild);
  strays_.push_back(child);
  p.Kill();
  EXPECT_TRUE(WaitUntil([&] { return Ended(grandchild); })) << "grandchild survived Kill";
  EXPECT_TRUE(WaitUntil([&] { return Gone(child); }));
}
#endif

TEST_F(ProcessTest, AssignmentCopiesTextAndExitCodeButNoChild) {
  std::string exit4 = ExitCommand(4);
  CProcess source(exit4.data());
  ASSERT_EQ(source.Run(1, 1), 1);
  ASSERT_EQ(RunToEnd(&source), 4);

  std::string sleeper = SleeperCommand("pid");
  CProcess target(sleeper.data());
  pid_t pid = StartSleeper(&target, "pid");
  target = source;
  EXPECT_EQ(target.ProcessHandle(), nullptr);
  EXPECT_EQ(target.ExitCode(), 4);
  EXPECT_TRUE(Alive(pid)) << "the target's own child runs on, as after Detach";

  // The target now runs the source's command text.
  ASSERT_EQ(target.Run(1, 1), 1);
  EXPECT_EQ(RunToEnd(&target), 4);
  EXPECT_EQ(source.ExitCode(), 4) << "the source is untouched";

  // Assigning an object to itself changes nothing, also while it holds a child.
  std::string sleeper2 = SleeperCommand("pid2");
  CProcess self(sleeper2.data());
  pid_t pid2 = StartSleeper(&self, "pid2");
  CProcess& alias = self;
  self = alias;
  EXPECT_EQ(self.IsRunning(), 1);
  self.Kill();
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid2); }));
}

TEST_F(ProcessTest, ConstructorKeepsItsOwnCopyOfTheText) {
  std::string command = ExitCommand(6);
  std::vector<char> text(command.begin(), command.end());
  text.push_back('\0');
  CProcess p(text.data());
  std::memset(text.data(), 'x', text.size() - 1);
  ASSERT_EQ(p.Run(1, 1), 1);
  EXPECT_EQ(RunToEnd(&p), 6);
}

TEST_F(ProcessTest, RunOnAnObjectHoldingAChildLetsTheFirstRunOn) {
  std::string command = SleeperCommand("pid");
  CProcess p(command.data());
  pid_t first = StartSleeper(&p, "pid");
  std::remove(dir_.File("pid").c_str());
  pid_t second = StartSleeper(&p, "pid");
  ASSERT_NE(first, second);
  p.Kill();
  EXPECT_TRUE(WaitUntil([&] { return Gone(second); }));
  EXPECT_TRUE(Alive(first)) << "the first child was let go, not killed";
}

TEST_F(ProcessTest, NothingStartsWithoutAProgram) {
  const char* commands[] = {"no-such-program-anywhere 1 2", "./missing.BAT", "", "   "};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    CProcess p(const_cast<char*>(command));
    EXPECT_EQ(p.Run(1, 1), 0);
    EXPECT_EQ(p.ProcessHandle(), nullptr);
    EXPECT_EQ(p.IsRunning(), 0);
  }
  CProcess noText(nullptr);
  EXPECT_EQ(noText.Run(1, 1), 0);
  EXPECT_EQ(noText.IsRunning(), 0);
  noText.Kill();
  EXPECT_EQ(noText.ExitCode(), 0);
}

struct ProgramCase {
  const char* legend;
  const char* file;
  int mode;
  const char* content;
  const char* command;
};

// Through the shell here, through the command interpreter on Windows; the
// scripts without a command file's extension exist only here.
TEST_F(ProcessTest, CommandFilesAndScriptsRunThroughTheShell) {
  const ProgramCase cases[] = {
      {".BAT without execute bit", "T1.BAT", 0644, "exit 5\n", "T1.BAT"},
      {".cmd in lower case", "t2.cmd", 0644, "exit 5\n", "t2.cmd"},
      {".Bat with execute bit and no #! line", "T3.Bat", 0755, "exit 5\n", "T3.Bat"},
#ifndef _WIN32
      {"no extension, no execute bit", "plain", 0644, "exit 5\n", "plain"},
      {"executable text without #! line", "noshebang", 0755, "exit 5\n", "noshebang"},
      {"executable script with #! line", "shebang", 0755, "#!/bin/sh\nexit 5\n", "shebang"},
#endif
      {"name in another case, as the file system of Windows allows", "MIXED.BAT", 0644, "exit 5\n",
       "mixed.bat"},
      {"explicit relative path", "T4.BAT", 0644, "exit 5\n", "./T4.BAT"},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.legend);
    // qemu-user starts a child as a copy, not in the parent's memory, so a
    // failed exec never reaches posix_spawn's caller: it cannot see a text
    // without "#!" refused.
    if (!testsupport::Emulator().empty() && std::strcmp(c.file, "noshebang") == 0) continue;
    dir_.Write(c.file, c.content, c.mode);
    chmod(dir_.File(c.file).c_str(), static_cast<mode_t>(c.mode));
    CProcess p(const_cast<char*>(c.command));
    ASSERT_EQ(p.Run(1, 1), 1);
    EXPECT_EQ(RunToEnd(&p), 5);
  }
}

TEST_F(ProcessTest, ProgramIsSearchedInTheWorkingDirectoryThenInPath) {
  const std::string both = std::string("both") + kScriptExtension;
  const std::string onlyPath = std::string("onlypath") + kScriptExtension;
  dir_.MakeDir("bin");
  dir_.Write("bin/" + both, "exit 11\n");
  dir_.Write(both, "exit 10\n");
  dir_.Write("bin/" + onlyPath, "exit 12\n");
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
#ifdef _WIN32
  // The command interpreter itself is found in the system's folder.
  const std::string rest = saved;
#else
  const std::string rest = "/usr/bin:/bin";
#endif
  testsupport::SetEnv("PATH", dir_.File("bin") + kPathListSeparator + rest);

  CProcess bothChild(const_cast<char*>(both.c_str()));
  CProcess onlyPathChild(const_cast<char*>(onlyPath.c_str()));
  int bothRun = bothChild.Run(1, 1);
  int onlyRun = onlyPathChild.Run(1, 1);
  testsupport::SetEnv("PATH", saved);
  ASSERT_EQ(bothRun, 1);
  ASSERT_EQ(onlyRun, 1);
  EXPECT_EQ(RunToEnd(&bothChild), 10) << "the working directory comes first";
  EXPECT_EQ(RunToEnd(&onlyPathChild), 12);
}

struct SplitCase {
  const char* legend;
  const char* arguments;
  std::vector<std::string> expected;
};

// Here CProcess splits the line itself for the exec; on Windows the child's
// C runtime splits it by the same rules.
TEST_F(ProcessTest, CommandLineIsSplitByThePlatformRules) {
  const SplitCase cases[] = {
      {"blanks separate", "a b", {"[a]", "[b]"}},
      {"runs of blanks and tabs, a blank at the end", "  a \t  b  ", {"[a]", "[b]"}},
      {"double quotes group", "\"a b\" c", {"[a b]", "[c]"}},
      {"quotes inside a word", "x\"y z\"w", {"[xy zw]"}},
      {"an empty quoted word", "\"\" x", {"[]", "[x]"}},
      {"backslash before a quote gives a quote", "a\\\"b", {"[a\"b]"}},
      {"other backslashes stay", "a\\b\\\\c", {"[a\\b\\\\c]"}},
      {"no shell reads the line: no expansion, no separators",
       "$HOME * ; `id` | x",
       {"[$HOME]", "[*]", "[;]", "[`id`]", "[|]", "[x]"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.legend);
    std::string command = ArgsCommand() + " " + c.arguments;
    CProcess p(command.data());
    ASSERT_EQ(p.Run(1, 1), 1);
    EXPECT_EQ(RunToEnd(&p), 0);
    EXPECT_EQ(ArgsOut(), c.expected);
  }
}

// Sessions, signal masks, /proc and inherited descriptors: this platform's.
#ifndef _WIN32
// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> StatFields(const std::string& stat) {
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::string Line(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

TEST_F(ProcessTest, ChildStartsCleanInASessionOfItsOwn) {
  dir_.Write("probe.sh",
             "cat /proc/$$/stat > stat.out\n"
             "readlink /proc/$$/fd/0 > stdin.out\n"
             // grep's own mask, inherited through the shell (the shell's
             // own mask is full while it waits for a command).
             "grep -E '^Sig(Blk|Ign)' /proc/self/status > sig.out\n"
             "ls /proc/$$/fd > fds.out\n"
             "pwd > cwd.out\n"
             "printf '%s' \"$ORVALDIX_PROBE\" > env.out\n"
             "echo $$ > pid.tmp; mv pid.tmp pid\n");
  // What a host does: SIGPIPE ignored, SIGINT/SIGTERM blocked, a descriptor
  // opened without O_CLOEXEC.
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  int leaky = open("/dev/null", O_RDONLY);
  setenv("ORVALDIX_PROBE", "inherited", 1);

  for (int newConsole : {1, 0}) {
    SCOPED_TRACE(newConsole ? "own console: own session" : "shared console: own group");
    CProcess p(const_cast<char*>("probe.sh"));
    ASSERT_EQ(p.Run(1, newConsole), 1);
    pid_t pid = WaitForPidFile(dir_.File("pid"));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(RunToEnd(&p), 0);
    std::remove(dir_.File("pid").c_str());

    std::vector<std::string> stat = StatFields(dir_.Read("stat.out"));
    ASSERT_GE(stat.size(), 5u);
    EXPECT_EQ(stat[2], std::to_string(pid)) << "process group led by the child";
    if (newConsole) {
      EXPECT_EQ(stat[3], std::to_string(pid)) << "session led by the child";
      EXPECT_EQ(stat[4], "0") << "no controlling terminal";
    } else {
      EXPECT_EQ(stat[3], std::to_string(getsid(0)));
    }
    EXPECT_EQ(dir_.Read("stdin.out"), "/dev/null\n");
    std::string sig = dir_.Read("sig.out");
    EXPECT_EQ(Line(sig, "SigBlk:"), "SigBlk:\t0000000000000000") << sig;
    EXPECT_EQ(Line(sig, "SigIgn:"), "SigIgn:\t0000000000000000") << sig;
    std::istringstream fds(dir_.Read("fds.out"));
    for (std::string fd; std::getline(fds, fd);)
      EXPECT_NE(fd, std::to_string(leaky)) << "the host's descriptor leaked into the child";
    EXPECT_EQ(dir_.Read("cwd.out"), dir_.path() + "\n");
    EXPECT_EQ(dir_.Read("env.out"), "inherited");
  }

  unsetenv("ORVALDIX_PROBE");
  close(leaky);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
}
#endif

TEST_F(ProcessTest, TerminateReportsTheRequestedExitCode) {
#ifdef _WIN32
  const std::string command = testsupport::HelperCommand({"sleep"});
#else
  const std::string command = "/bin/sleep 600";
#endif
  platform::ProcessInfo info{};
  ASSERT_TRUE(platform::StartProcess(command.c_str(), true, true, &info));
  ASSERT_NE(info.hProcess, nullptr);
  ASSERT_NE(info.hThread, nullptr);
  EXPECT_NE(info.hProcess, info.hThread);
  EXPECT_EQ(platform::ProcessExitCode(info.hProcess), platform::kStillActive);
  platform::TerminateProcess(info.hProcess, 0);
  EXPECT_TRUE(WaitUntil(
      [&] { return platform::ProcessExitCode(info.hProcess) != platform::kStillActive; }));
  EXPECT_EQ(platform::ProcessExitCode(info.hProcess), 0u);
  platform::CloseHandle(info.hThread);
  platform::CloseHandle(info.hProcess);
}

// Sets (or with null removes) a variable of this process's environment.
void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// Records three variables into env.out: the command interpreter leaves an
// undefined one empty, the shell's script says "unset".
#ifdef _WIN32
constexpr char kEnvScript[] = "@echo [%ZZ_SET%] [%ZZ_GONE%] [%ZZ_KEPT%]> env.out\r\n";
constexpr char kEnvRecorded[] = "[new] [] [kept]";
#else
constexpr char kEnvScript[] =
    "printf '[%s] [%s] [%s]\\n' \"${ZZ_SET-unset}\" \"${ZZ_GONE-unset}\" \"${ZZ_KEPT-unset}\" "
    "> env.out\n";
constexpr char kEnvRecorded[] = "[new] [unset] [kept]";
#endif

// A detached child's environment is the caller's with the variables given:
// one set over the caller's own value, one left out though the caller has
// it, the rest inherited as they are.
TEST_F(ProcessTest, DetachedChildGetsTheGivenVariablesOverTheCallersOwn) {
  SetVariable("ZZ_SET", "old");
  SetVariable("ZZ_GONE", "here");
  SetVariable("ZZ_KEPT", "kept");
  const std::string script = std::string("env") + kScriptExtension;
  dir_.Write(script, kEnvScript);
  const platform::ChildVariable variables[] = {{"ZZ_SET", "new"}, {"ZZ_GONE", nullptr}};
  static std::atomic<bool> ended;
  ended = false;
  auto report = [](void*, const platform::ChildEnd&) { ended = true; };
  ASSERT_EQ(platform::StartDetached(script.c_str(), true, true, report, nullptr, variables), 0);
  EXPECT_TRUE(WaitUntil([] { return ended.load(); })) << "the child did not end";
  std::string recorded = dir_.Read("env.out");
  while (!recorded.empty() && (recorded.back() == '\n' || recorded.back() == '\r'))
    recorded.pop_back();
  EXPECT_EQ(recorded, kEnvRecorded);
  for (const char* name : {"ZZ_SET", "ZZ_GONE", "ZZ_KEPT"}) SetVariable(name, nullptr);
}

TEST_F(ProcessTest, ManyDetachedChildrenLeaveNoZombieAndNoDescriptor) {
#ifdef _WIN32
  // Each start costs a new process under Wine: fewer of them there.
  constexpr int kChildren = 100;
  const std::string command = ExitCommand(0);
#else
  constexpr int kChildren = 1000;
  const std::string command = "/bin/true";
#endif
  for (int i = 0; i < kChildren; ++i) {
    CProcess p(const_cast<char*>(command.c_str()));
    ASSERT_EQ(p.Run(1, 1), 1);
    p.Detach();
  }
  // TearDown checks zombies and descriptors.
}

TEST_F(ProcessTest, HungDetachedChildrenHoldNoDescriptorEach) {
  // Batch files that never end, each started and let go as the plug-in
  // does: the process's descriptors (handles) must not grow with them, or a
  // tight descriptor limit ends the host's work. Each is ended at tear-down,
  // which checks that all are reaped and the count is back.
#ifdef _WIN32
  constexpr int kChildren = 24;
#else
  constexpr int kChildren = 40;
#endif
  constexpr int kMoreAtMost = 16;  // a few watched children, far fewer than all
  for (int i = 0; i < kChildren; ++i) {
    std::string pidFile = "hung" + std::to_string(i) + ".pid";
    std::string line = SleeperCommand(pidFile);
    CProcess p(line.data());
    pid_t pid = StartSleeper(&p, pidFile);
    ASSERT_GT(pid, 0);
    p.Detach();
    EXPECT_LE(childwatch::OpenDescriptorCount(), fdBaseline_.Count() + kMoreAtMost)
        << "after " << i + 1 << " hung children";
  }
  for (pid_t pid : strays_) EXPECT_TRUE(Alive(pid)) << pid << " should still run";
}

}  // namespace
