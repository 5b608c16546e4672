// SPDX-License-Identifier: Apache-2.0
// CProcess on the platform's process operations. Every member is exported,
// so helpers stay file-local instead of becoming private members.
#include "process/CProcess.h"

#include <cstdlib>
#include <cstring>

namespace {

// A private copy of `text` (as _strdup makes it); null for a null text or
// when memory is short.
char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// Closes both handles, the thread handle first, and nulls them. The child
// itself is left alone.
void ReleaseHandles(platform::ProcessInfo* info) {
  if (info->hThread != nullptr) platform::CloseHandle(info->hThread);
  if (info->hProcess != nullptr) platform::CloseHandle(info->hProcess);
  info->hThread = nullptr;
  info->hProcess = nullptr;
}

}  // namespace

CProcess::CProcess(char* commandLine)
    : commandText_(CopyText(commandLine)), exitCode_(0), processInfo_{} {}

CProcess::~CProcess() {
  if (commandText_ != nullptr) {
    if (IsRunning()) Kill();
    std::free(commandText_);
    commandText_ = nullptr;
  }
  // Holding handles without a text cannot happen; should it, the child is
  // let go rather than its handles leaked.
  ReleaseHandles(&processInfo_);
}

CProcess& CProcess::operator=(const CProcess& other) {
  if (this == &other) return *this;
  Detach();
  std::free(commandText_);
  commandText_ = CopyText(other.commandText_);
  exitCode_ = other.exitCode_;
  return *this;
}

int CProcess::Run(int showMinimized, int newConsole) {
  if (commandText_ == nullptr) return 0;
  // A child already held runs on by itself, as after Detach.
  if (processInfo_.hProcess != nullptr || processInfo_.hThread != nullptr) Detach();
  if (!platform::StartProcess(commandText_, showMinimized != 0, newConsole != 0, &processInfo_)) {
    processInfo_ = platform::ProcessInfo{};
    return 0;
  }
  return 1;
}

int CProcess::IsRunning() {
  if (commandText_ == nullptr || processInfo_.hProcess == nullptr) return 0;
  exitCode_ = platform::ProcessExitCode(processInfo_.hProcess);
  if (exitCode_ != platform::kStillActive) {
    ReleaseHandles(&processInfo_);
    return 0;
  }
  return 1;
}

void CProcess::Kill() {
  if (!IsRunning()) return;
  platform::TerminateProcess(processInfo_.hProcess, 0);
  ReleaseHandles(&processInfo_);
  exitCode_ = 0;
}

void CProcess::Detach() {
  ReleaseHandles(&processInfo_);
  exitCode_ = 0;
}

void* CProcess::ProcessHandle() { return processInfo_.hProcess; }

int CProcess::ExitCode() { return static_cast<int>(exitCode_); }
