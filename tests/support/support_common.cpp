// SPDX-License-Identifier: Apache-2.0
// The parts of the test support that are the same in both builds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/support.h"

namespace testsupport {

// Holds what needs no platform calls of its own: artefact paths fixed at build time, the clock,
// polling, text helpers and the reading side of Child. WaitForLine, Lines and Output share output_
// with the reader thread and take mutex_ for it; WaitForLine sleeps on changed_ until the reader
// adds text or sets eof_.
std::string ModulePath() { return ORVALDIX_MODULE_FILE; }
std::string Emulator() {
  const char* e = std::getenv("ORVALDIX_TEST_EMULATOR");
  return e != nullptr ? e : "";
}

std::string HostPath() { return ZODIVEV_PROGRAM_FILE; }
std::string ToolPath() { return ORVALDIX_TOOL_FILE; }
std::string PanelSimPath() { return PANEL_SIM_FILE; }

int64_t NowMs() { return platform::MonotonicMs(); }

std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  // "a\nb\nc" gives {"a", "b"}; two LFs in a row give an empty line.
  for (size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1)
    lines.push_back(text.substr(begin, nl - begin));
  return lines;
}

bool WaitUntil(const std::function<bool()>& condition, int ms) {
  const int64_t deadline = NowMs() + ms;
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with `ms` at 0.
    if (condition()) return true;
    if (NowMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

CInDir::CInDir(const std::string& dir) {
  char cwd[4096];
  // When the current folder cannot be read, previous_ stays empty and the destructor changes
  // nothing.
  if (getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
  if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot chdir to " << dir;
}

CInDir::~CInDir() {
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) std::abort();
}

std::string CScratchDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> CChild::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  std::istringstream in(output_);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string CChild::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

int CChild::WaitForLine(const std::string& text, int ms, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Only whole lines count, so that a line is never matched half-written.
    size_t index = 0, begin = 0;
    for (size_t nl; (nl = output_.find('\n', begin)) != std::string::npos;
         begin = nl + 1, ++index) {
      if (index >= from && output_.substr(begin, nl - begin).find(text) != std::string::npos)
        return static_cast<int>(index);
    }
    if (eof_) return -1;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return -1;
  }
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  // As unsigned char, byte FF prints as "FF" and is not sign-extended beyond the buffer's two
  // digits, blank and NUL.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

std::string Bytes(const std::string& hex) {
  std::string out;
  // -1 means that no first digit is pending. "02 0C" gives bytes 2 and 12; characters that are no
  // hex digits are skipped, and an odd last digit is dropped.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

}  // namespace testsupport
