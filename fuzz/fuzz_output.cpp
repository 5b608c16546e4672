// SPDX-License-Identifier: Apache-2.0
// The processing of frames as the receive loop hands them on: decoding, key,
// status line, the event files in LOG (or the message files), the batch
// hand-off, through HandleTelegram on real files in a scratch folder on a
// memory file system, with the fake child processes of fuzz_platform.cpp.
// Input: kSettingsBytes of settings (fuzz_support.h), then up to kMaxFrames
// frames, each a length byte and that many bytes of the frame buffer from
// the STX on (the rest of the 1,024 bytes zero); a frame cut short by the
// input's end is taken as far as it goes.
//
// Checked, per input:
//  - each status line is a terminated text of one line;
//  - each frame that the acceptance rule takes (fuzz_support.h) starts the
//    batch file once, with a well-formed command line, and the others start
//    nothing;
//  - the accepted frames leave one .ALR each, and in file mode one .MSG
//    each, all under names of their own, and nothing else in LOG (no
//    temporary file);
//  - no read or write leaves its buffer (AddressSanitizer), no undefined
//    behaviour (UBSan), no handle or memory leaks (LeakSanitizer).
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "events/output.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "fuzz/fuzz_support.h"

namespace {

// Frames per input: enough for several events in one second (the search
// for free names) without letting one input cost as much as a thousand.
constexpr int kMaxFrames = 8;

class CQuietHost : public CHostService {
 public:
  CQuietHost() : CHostService("ORVALDIX") {}
  int ShowStatus(const char* text) override {
    if (std::strchr(text, '\n') != nullptr || std::strchr(text, '\r') != nullptr) std::abort();
    return 1;
  }
};

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t begin = 0;
  for (;;) {
    size_t blank = line.find(' ', begin);
    words.push_back(line.substr(begin, blank - begin));
    if (blank == std::string::npos) break;
    begin = blank + 1;
  }
  return words;
}

bool IsHexName(const std::string& s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// "ORVALDIX.BAT KEY ./LOG/<hex>.MSG <hex>" in file mode, "ORVALDIX.BAT KEY
// ./LOG/<hex>.ALR " in INI mode, the key a 32-bit decimal number.
void CheckCommand(const std::string& line, const CSettings& s) {
  std::vector<std::string> w = Words(line);
  const bool iniMode = s.WriteMsgToIni != 0;
  const char* ext = iniMode ? ".ALR" : ".MSG";
  bool ok = w.size() == 4 && w[0] == "ORVALDIX.BAT" && !w[1].empty() && w[2].size() == 18 &&
            w[2].compare(0, 6, "./LOG/") == 0 && w[2].compare(14, 4, ext) == 0 &&
            IsHexName(w[2].substr(6, 8)) && (iniMode ? w[3].empty() : w[3] == w[2].substr(6, 8));
  char* end = nullptr;
  long key = std::strtol(w.size() > 1 ? w[1].c_str() : "", &end, 10);
  ok = ok && end != nullptr && *end == '\0' && key >= INT32_MIN && key <= INT32_MAX;
  if (!ok) {
    std::fprintf(stderr, "malformed batch command line: [%s]\n", line.c_str());
    std::abort();
  }
}

// The message files of the INI mode, in the working directory.
const char* const kMessageFiles[] = {"kjamsg.ini", "kjamsg1.ini", "kjamsg2.ini"};
// Inputs between two sweeps of the whole working directory.
constexpr unsigned kSweepEvery = 1024;

CQuietHost* g_host = nullptr;
unsigned g_inputs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::EnterScratchDir(argc, argv);
  fuzz::UseModuleNames();
  g_host = new CQuietHost;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t head = size < fuzz::kSettingsBytes ? size : fuzz::kSettingsBytes;
  fuzz::FillSettings(data, head, &Settings);
  frame::ClampPlacing(&Settings, nullptr, nullptr);
  fuzz::StartedCommands().clear();

  // The buffer on the heap, exactly 1,024 bytes, so that a read past its end
  // hits AddressSanitizer's red zone; cleared for each frame, as each frame
  // of the loop starts from a clean buffer.
  std::unique_ptr<unsigned char[]> frame(new unsigned char[frame::kFrameSize]);
  int accepted = 0;
  size_t at = head;
  for (int n = 0; n < kMaxFrames && at < size; ++n) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    std::memset(frame.get(), 0, frame::kFrameSize);
    std::memcpy(frame.get(), data + at, length);
    at += length;
    if (fuzz::ModelAccepts(frame.get(), Settings)) ++accepted;
    HandleTelegram(reinterpret_cast<const char*>(frame.get()), g_host);
  }

  const std::vector<std::string>& commands = fuzz::StartedCommands();
  if (static_cast<int>(commands.size()) != accepted) {
    std::fprintf(stderr, "%zu batch calls for %d accepted frames\n", commands.size(), accepted);
    std::abort();
  }
  for (const std::string& c : commands) CheckCommand(c, Settings);
  // The LOG folder is counted and emptied in one pass, so that no input sees
  // the files of an earlier one (the search for a free name would grow with
  // them); the message files of the INI mode go by name.
  if (accepted > 0) {
    const fuzz::CLogFiles log = fuzz::TakeLogFiles();
    if (log.alr != accepted || log.msg != (Settings.WriteMsgToIni != 0 ? 0 : accepted)) {
      std::fprintf(stderr, "%d .ALR and %d .MSG files for %d accepted frames\n", log.alr, log.msg,
                   accepted);
      std::abort();
    }
    // A temporary file left behind, or anything else, is a fault of the
    // event output: the folder holds event files only.
    if (!log.other.empty()) {
      std::fprintf(stderr, "LOG holds %s besides the event files\n", log.other.c_str());
      std::abort();
    }
    if (Settings.WriteMsgToIni != 0) {
      unlink(kMessageFiles[0]);
      if (Settings.Write2ndMsgToIni != 0)
        for (const char* name : {kMessageFiles[1], kMessageFiles[2]}) unlink(name);
    }
  }
  // Anything else a run left in the working directory (the settings file
  // that the detector-line filter reads) goes now and then.
  if (++g_inputs % kSweepEvery == 0) fuzz::CleanScratchDir();
  // The recorded commands go with the input, so that libFuzzer's leak check
  // does not take them for a leak.
  std::vector<std::string>().swap(fuzz::StartedCommands());
  return 0;
}
