// SPDX-License-Identifier: Apache-2.0
// panel-sim's end of the serial line: a serial device opened raw in a mode,
// or a pseudo-terminal pair of its own with a symlink to the plug-in's end.
#pragma once

#include <string>

namespace panelsim {

// "96,E,8,1": baud rate in hundreds, parity N/E/O, data bits 5-8, stop bits
// 1-2 (blanks around the parts allowed).
struct CLineMode {
  int baud = 9600;
  char parity = 'E';
  int dataBits = 8;
  int stopBits = 1;
};
bool ParseLineMode(const std::string& text, CLineMode* mode, std::string* error);

class CLine {
 public:
  CLine() = default;
  ~CLine();
  // Opens a serial device exclusively, raw, in `mode`.
  bool OpenDevice(const std::string& path, const CLineMode& mode, std::string* error);
  // Makes a pseudo-terminal pair and a symlink at `link` to its slave end
  // (a symlink already there is replaced; any other file is left alone and
  // refused). A slave descriptor stays open, so that the master never sees a
  // hang-up before the plug-in has opened its end.
  bool OpenPty(const std::string& link, const CLineMode& mode, std::string* error);
  // Removes the symlink when it still points to this pty.
  void Close();

  int fd() const { return fd_; }
  const std::string& slavePath() const { return slave_; }
  bool replacedLink() const { return replacedLink_; }

  // Sends all bytes, waiting at most `ms` for room; false when the line took
  // them not all.
  bool WriteAll(const unsigned char* data, size_t size, int ms);

  CLine(const CLine&) = delete;
  CLine& operator=(const CLine&) = delete;

 private:
  int fd_ = -1;
  int heldSlave_ = -1;
  std::string slave_;
  std::string link_;
  bool replacedLink_ = false;
};

// Milliseconds on a monotonic clock.
long long NowMs();

}  // namespace panelsim
