// SPDX-License-Identifier: Apache-2.0
// panel-sim's frames and scripts: the panel's event telegrams of both
// layouts built from a line of a script, raw bytes, pauses, and the frame
// dump lines of a plug-in log for replay. Its own code on purpose: the
// simulator checks the plug-in from outside and shares nothing with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace panelsim {

// Control bytes of the line.
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kDle = 0x10;

// Offsets of an event telegram, counted from STX.
constexpr size_t kCheckByte1 = 4;  // holds 0x03
constexpr size_t kCheckByte2 = 9;  // holds 0x11
constexpr size_t kTypeByte = 10;
constexpr size_t kNoSuppressByte = 11;  // not 0: the plug-in never suppresses the event
constexpr size_t kGroupByte = 12;       // layout 1, packed decimal
// Layout 1: three text fields at the plug-in's default positions.
constexpr size_t kField1 = 58, kField2 = 67, kField3 = 76, kFieldSize = 9;
// Layout 2: detector number (packed digits ended by nibble B), sub-number,
// presence mask, optional blocks from offset 58 in the mask's bit order.
constexpr size_t kPosM = 30, kNumberSize = 5, kSubByte = kPosM + kNumberSize, kMaskByte = 56;
constexpr size_t kBlocksStart = 58;
constexpr size_t kBlockText1 = 20, kBlockFields = 27, kBlockUnused = 6, kBlockText2 = 38;

// XOR of every byte from DATL up to and including ETX.
uint8_t BlockCheck(const std::vector<uint8_t>& frame);

// The plug-in's two fixed telegrams, to name them when they arrive.
const std::vector<uint8_t>& Telegram1();
const std::vector<uint8_t>& Telegram2();

// One thing to do on the line.
struct CStep {
  enum class Kind { kFrame, kBytes, kSleep };
  Kind kind = Kind::kBytes;
  std::vector<uint8_t> bytes;  // kFrame (answered with ACK) and kBytes (no answer awaited)
  int sleepMs = 0;             // kSleep
  // Not sent before this many microseconds from the start of the round (a
  // trace's gaps); -1: as soon as the step before it is done.
  long long atUs = -1;
  std::string origin;  // "FILE line N", for the messages
};

// Parses a script; false and "FILE:LINE: reason" in *error on the first bad
// line. The grammar is ScriptHelp().
bool ParseScript(const std::string& text, const std::string& fileName, std::vector<CStep>* steps,
                 std::string* error);
// One script line (no comment, no blank line) into a step.
bool ParseScriptLine(const std::string& line, CStep* step, std::string* error);

// The lines of a file's text, each without its line end and trailing blanks
// (a CR of a CR LF included).
std::vector<std::string> TextLines(const std::string& text);

// The frame dump lines of a plug-in log ("%02X " groups starting with 02);
// every other line is skipped.
std::vector<CStep> ParseReplay(const std::string& text, const std::string& fileName);

// The script grammar, for --help.
const char* ScriptHelp();

// "02 0C 0A" for messages.
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace panelsim
