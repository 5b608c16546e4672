// SPDX-License-Identifier: Apache-2.0
// Scratch directory and settings for the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "frame/names.h"
#include "frame/settings.h"

namespace fuzz {
namespace {

// Empty until EnterScratchDir has made the folder, so it also tells a second call and the exit
// handler whether there is one.
std::string g_dir;
DIR* g_log = nullptr;  // the LOG folder, kept open by TakeLogFiles

// Depth first, because rmdir only takes an empty folder. With keepTop the folder itself stays, as
// it must while it is the working directory. Failures are passed over: a path that cannot be
// opened is simply not walked.
void RemoveTree(const std::string& path, bool keepTop) {
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string child = path + "/" + e->d_name;
      struct stat st {};
      // lstat does not follow symbolic links, so a link to a folder is unlinked as an entry and
      // the tree behind it stays untouched.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveTree(child, false);
      else
        unlink(child.c_str());
    }
    closedir(d);
  }
  if (!keepTop) rmdir(path.c_str());
}

// Runs on a normal exit only; abort() skips atexit handlers, which is why EnterScratchDir also
// sweeps up after ended processes.
void RemoveAtExit() {
  if (!g_dir.empty()) RemoveTree(g_dir, false);
}

// Low byte first, then read as signed: the bytes FE FF give -2.
int16_t I16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
int32_t I32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

// The arguments with each path made absolute against `start` (the folder
// the run began in), and an artifact prefix there when none is given.
void AbsoluteArguments(int* argc, char*** argv, const std::string& start) {
  auto absolute = [&](const std::string& path) {
    return (path.empty() || path[0] == '/') ? path : start + "/" + path;
  };
  // Never freed: libFuzzer keeps using the arguments (held by a global, so
  // that LeakSanitizer sees them as reachable).
  static std::vector<char*>* args = new std::vector<char*>;
  bool prefixGiven = false;
  for (int i = 0; i < *argc; ++i) {
    std::string a = (*argv)[i];
    if (i > 0 && !a.empty() && a[0] != '-') {
      a = absolute(a);
    } else {
      for (const char* option : {"-artifact_prefix=", "-exact_artifact_path=",
                                 "-merge_control_file=", "-features_dir=", "-dict="}) {
        size_t n = std::strlen(option);
        if (a.compare(0, n, option) == 0) {
          a = option + absolute(a.substr(n));
          if (std::strcmp(option, "-artifact_prefix=") == 0) prefixGiven = true;
        }
      }
    }
    args->push_back(strdup(a.c_str()));
  }
  if (!prefixGiven) args->push_back(strdup(("-artifact_prefix=" + start + "/").c_str()));
  args->push_back(nullptr);
  *argc = static_cast<int>(args->size() - 1);
  *argv = args->data();
}

// A new folder of this process's own in /dev/shm (else /tmp), made the
// working directory; the folders of ended runs go first.
void MakeScratchDir() {
  struct stat st {};
  std::string base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
  // A run that crashed (the point of fuzzing) left its folder behind: the
  // folders carry the process id, and those of ended processes go now.
  if (DIR* d = opendir(base.c_str())) {
    while (dirent* e = readdir(d)) {
      int pid = 0;
      if (std::sscanf(e->d_name, "orvaldix-fuzz-%d-", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 &&
          errno == ESRCH)
        RemoveTree(base + "/" + e->d_name, false);
    }
    closedir(d);
  }
  std::string pattern = base + "/orvaldix-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr || chdir(buffer.data()) != 0) {
    std::perror("orvaldix fuzz: scratch directory");
    std::abort();
  }
  g_dir = buffer.data();
}

// ---- Settings from the input ------------------------------------------------

// The protocol, the switches and the suppressions of h[0] to h[4].
void FillSwitches(const uint8_t* h, CSettings* s) {
  switch (h[0] & 3) {
    case 0:
    case 2:
      s->ProtocolTyp = 1;
      break;
    case 1:
      s->ProtocolTyp = 2;
      break;
    default:
      s->ProtocolTyp = static_cast<int8_t>(h[0]) >> 2;  // 0, negative, or above 2
      break;
  }
  s->WriteToLog = h[1] & 0x01;
  s->WriteDebugToLog = (h[1] >> 1) & 1;
  s->WriteMsgToIni = (h[1] >> 2) & 1;
  s->Write2ndMsgToIni = (h[1] >> 3) & 1;
  s->SendInit = (h[1] & 0x10) ? 1 : ((h[2] & 0x80) ? 2 : 0);
  s->WatchDogActive = (h[1] >> 5) & 1;
  s->UseMelderLineFilter = (h[1] >> 6) & 1;
  s->AddOffsetForEventType = (h[1] >> 7) & 1;

  s->UseMGrpAsAlarmKey = (h[2] & 0x01) ? 1 : ((h[2] & 0x02) ? 2 : 0);
  s->OnlyAlarmNameInMsg1 = (h[2] >> 2) & 1;
  s->ShowMessage4InDisplay = (h[2] >> 3) & 1;
  static const int32_t kWidths[] = {0, 3, 4, -3};
  s->LengthMeldungsNummerToAdd = kWidths[(h[2] >> 4) & 3];

  const unsigned ignore = h[3] | (h[4] << 8);
  int32_t CSettings::*switches[] = {
      &CSettings::IgnoreRuhe,       &CSettings::IgnoreAlarm,
      &CSettings::IgnoreMeldung,    &CSettings::IgnoreVoralarm,
      &CSettings::IgnoreStoerung,   &CSettings::IgnoreVoralarmOrganisation,
      &CSettings::IgnoreInspektion, &CSettings::IgnoreWartung,
      &CSettings::IgnoreRevision};
  for (unsigned i = 0; i < 9; ++i) s->*switches[i] = (ignore >> i) & 1;
}

// The intervals, the field positions and the key's values of h[5] on.
void FillNumbers(const uint8_t* h, CSettings* s) {
  s->EnqIntervalSec = static_cast<int8_t>(h[5]);
  s->Timeout = I16(h + 6);
  s->Pos1 = I16(h + 8);
  s->Len1 = I16(h + 10);
  s->Pos2 = I16(h + 12);
  s->Len2 = I16(h + 14);
  s->Pos3 = I16(h + 16);
  s->Len3 = I16(h + 18);
  s->PosM = I16(h + 20);
  s->DefaultAlarmKey = I32(h + 22);
  s->AddOffset = I16(h + 26);
  // The nine event-type offsets from one value, as 32-bit multiples that wrap.
  const uint32_t base = static_cast<uint32_t>(I32(h + 28));
  int32_t CSettings::*offsets[] = {
      &CSettings::AddForRuhe,       &CSettings::AddForAlarm,    &CSettings::AddForMeldung,
      &CSettings::AddForVoralarm,   &CSettings::AddForStoerung, &CSettings::AddForOrganisation,
      &CSettings::AddForInspektion, &CSettings::AddForWartung,  &CSettings::AddForRevision};
  for (unsigned i = 0; i < 9; ++i) s->*offsets[i] = static_cast<int32_t>(base * (i + 1));
}
}  // namespace

void EnterScratchDir(int* argc, char*** argv) {
  if (!g_dir.empty()) return;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) std::abort();
  AbsoluteArguments(argc, argv, cwd);
  MakeScratchDir();
  std::atexit(RemoveAtExit);
  // Status lines of the host library go to stdout; libFuzzer reports on
  // stderr, which stays.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  setenv("ZODIVEV_WINDOWS_DIR", g_dir.c_str(), 1);
  CleanScratchDir();
}

// Needs g_dir to be set. The open LOG handle is dropped first, as it would go on referring to the
// deleted folder and show none of the new files.
void CleanScratchDir() {
  // The LOG folder is made anew: TakeLogFiles opens the new one.
  if (g_log != nullptr) closedir(g_log);
  g_log = nullptr;
  RemoveTree(g_dir, true);
  mkdir((g_dir + "/LOG").c_str(), 0755);
}

CLogFiles TakeLogFiles() {
  CLogFiles files;
  // The folder stays open from one input to the next and is read again from
  // its start: an opendir per input costs more than the files in it (its
  // buffer is a fresh 32 KiB under AddressSanitizer).
  if (g_log == nullptr)
    g_log = opendir((g_dir + "/LOG").c_str());
  else
    rewinddir(g_log);
  DIR* d = g_log;
  if (d == nullptr) return files;
  // The descriptor belongs to the open folder and must not be closed here.
  const int fd = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const size_t len = std::strlen(e->d_name);
    // Eight characters, a dot and three more, as in 0012ABCD.ALR; whether the eight are hex digits
    // is not checked here.
    const bool event = len == 12 && e->d_name[8] == '.';
    if (event && std::strcmp(e->d_name + 8, ".ALR") == 0)
      ++files.alr;
    else if (event && std::strcmp(e->d_name + 8, ".MSG") == 0)
      ++files.msg;
    else if (files.other.empty())
      files.other = e->d_name;
    // Removing the entry just read does not make readdir skip or repeat others.
    if (unlinkat(fd, e->d_name, 0) != 0 && errno == EISDIR) unlinkat(fd, e->d_name, AT_REMOVEDIR);
  }
  return files;
}

void FillSettings(const uint8_t* head, size_t size, CSettings* s) {
  uint8_t h[kSettingsBytes] = {};
  std::memcpy(h, head, size < kSettingsBytes ? size : kSettingsBytes);
  std::memset(s, 0, sizeof *s);
  std::snprintf(s->Port, sizeof s->Port, "COM2");
  std::snprintf(s->Mode, sizeof s->Mode, "96,N,8,1");

  FillSwitches(h, s);
  FillNumbers(h, s);
  s->Pos4 = 91;
  s->Len4 = 38;
  s->StartAlarm = 5000;
  s->SleepAfterAlarm = 60;
}

// Reads up to frame[11], so the caller must pass a buffer at least that long, with zeros where no
// byte came.
bool ModelAccepts(const uint8_t* frame, const CSettings& s) {
  if (frame[4] != 0x03 || frame[9] != 0x11) return false;
  if (frame[11] != 0) return true;
  const unsigned low = frame[10] & 0x1F, high = frame[10] & 0xE0;
  struct {
    bool high;
    unsigned value;
    int32_t sw;
  } rows[] = {{false, 0x00, s.IgnoreRuhe},      {false, 0x01, s.IgnoreAlarm},
              {false, 0x02, s.IgnoreMeldung},   {false, 0x04, s.IgnoreVoralarm},
              {false, 0x08, s.IgnoreStoerung},  {false, 0x10, s.IgnoreVoralarmOrganisation},
              {true, 0x20, s.IgnoreInspektion}, {true, 0x40, s.IgnoreWartung},
              {true, 0x80, s.IgnoreRevision}};
  // Each part is compared as a whole value, not bit by bit. 0x20 has low part 0, so either
  // IgnoreRuhe or IgnoreInspektion refuses it; 0x03 matches no row and is accepted.
  for (const auto& r : rows)
    if ((r.high ? high : low) == r.value && r.sw != 0) return false;
  return true;
}

void UseModuleNames() {
  std::tm now{};
  std::time_t t = std::time(nullptr);
  localtime_r(&t, &now);
  frame::BuildModuleNames("/opt/zodivev/ORVALDIX.so", now);
}

}  // namespace fuzz
