// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: a scratch working directory on a memory file
// system, the commands that the fake child processes recorded, and the
// settings taken from the head of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CSettings;

namespace fuzz {

// Makes a fresh working directory (under /dev/shm when it exists, so that
// the fsyncs of the profile writer cost nothing), changes into it, and sends
// the host's status lines (stdout) to /dev/null. Once per process, from
// LLVMFuzzerInitialize: libFuzzer's relative paths (corpus folders, inputs,
// the artefact prefix, which defaults to the starting folder) are made
// absolute first, so that they still name what the caller meant.
void EnterScratchDir(int* argc, char*** argv);
// The module's names (settings, log, batch file) as a module at
// /opt/zodivev/ORVALDIX.so would build them today.
void UseModuleNames();
// Removes every file that a run left in the working directory and below it,
// and makes the LOG folder again, so that runs do not see each other's files.
void CleanScratchDir();

// What the LOG folder held: event files by extension, and anything else.
struct CLogFiles {
  int alr = 0;
  int msg = 0;
  std::string other;  // the first name that is no event file, or empty
};
// Counts the files in the LOG folder and removes them, in one pass over it:
// the per-input clean-up of a target whose inputs write event files, which
// keeps the folder itself.
CLogFiles TakeLogFiles();

// ---- The fake child processes (fuzz_platform.cpp) ---------------------------

// Command lines that platform::StartProcess was asked to run, in order.
std::vector<std::string>& StartedCommands();

// ---- The acceptance rule, written from the protocol -------------------------

// Whether the event telegram in `frame` (the frame buffer, from the STX on,
// at least 12 bytes) is taken under `s`: byte 4 holds 0x03, byte 9 0x11, and
// either byte 11 is non-zero (never suppressed) or the type byte (10) is not
// suppressed by its switch. A model to hold the decoder against, so it is
// written here and not taken from the decoder's code.
bool ModelAccepts(const uint8_t* frame, const CSettings& s);

// ---- Settings from the input ---------------------------------------------

// The number of bytes that FillSettings takes from the head of an input.
constexpr size_t kSettingsBytes = 32;

// Fills `s` from `head` (kSettingsBytes; missing bytes read as 0). The
// switches come from bit fields, the placing settings from 16-bit values
// that reach far outside the telegram (negative too), so that clamping and
// the decoder's own bounds are both exercised. Port and Mode are fixed.
void FillSettings(const uint8_t* head, size_t size, CSettings* s);

}  // namespace fuzz
