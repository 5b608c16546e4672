// SPDX-License-Identifier: Apache-2.0
// CProcess: runs one command line as a child process and holds its handles.
// Exported from the plug-in with all its members.
#pragma once

#include <cstdint>

#include "frame/host/entry_points.h"
#include "platform/platform.h"

class ORVALDIX_EXPORT CProcess {
 public:
  // Keeps a private copy of `commandLine`; holds no process.
  explicit CProcess(char* commandLine);
  CProcess(const CProcess&) = delete;  // two objects never share a child
  // Kills a child that still runs (Detach first to let it run on).
  ~CProcess();
  // Lets go of what this object holds, then copies the source's command text
  // and exit code; handles stay with the source.
  CProcess& operator=(const CProcess& other);
  // 1 when the child was started, else 0. A child already held is let go
  // first, as by Detach. With `newConsole` the child gets a session of its
  // own, else a process group of its own in the caller's session.
  int Run(int showMinimized, int newConsole);
  // 1 while the child runs; stores its exit code: the exit status, or 128 +
  // the signal that ended it. 259 (still active) counts as running.
  int IsRunning();
  // Ends a running child with exit code 0.
  void Kill();
  // Closes the handles; the child runs on.
  void Detach();
  void* ProcessHandle();
  int ExitCode();

 private:
  char* commandText_;
  uint32_t exitCode_;
  platform::ProcessInfo processInfo_;
};
