// SPDX-License-Identifier: Apache-2.0
// The exit-status macros of <sys/wait.h> for the Windows build of the tests:
// testsupport::CChild gives a process's exit code as waitpid would for a
// normal end (the code in the second byte), and processes end no other way.
#pragma once

#define WIFEXITED(status) (((status)&0x7F) == 0)
#define WEXITSTATUS(status) (((status) >> 8) & 0xFF)
#define WIFSIGNALED(status) 0
#define WTERMSIG(status) 0
