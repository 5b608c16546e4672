// SPDX-License-Identifier: Apache-2.0
// The parts of the benchmarks' stand-in receivers (ack_floor,
// ideal_receiver): the device opened as the host opens it, a frame read to
// its end as the receive loop reads it, and the ACK sent on an absolute
// monotonic deadline. They differ only in the deadline they choose.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "platform/posix/eintr.h"

namespace benchreceiver {

// Opens `device` (a pseudo-terminal's slave) in raw mode, with timers as
// sharp as the system allows (the host's receive thread asks for the same),
// and prints "ready". -1 when it does not open (said on stderr).
inline int OpenDevice(const char* device) {
  int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(device);
    return -1;
  }
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::printf("ready\n");
  std::fflush(stdout);
  return fd;
}

enum class Frame { kEnded, kOtherEndGone, kError };

// Waits for a frame and reads it to its end: bytes until `timeoutMs` passes
// without one (the receive loop can know the end no sooner). *lastByteNs is
// when its last byte came, on platform::MonotonicNs.
inline Frame ReadFrame(int fd, int timeoutMs, int64_t* lastByteNs) {
  unsigned char buf[1024];
  pollfd p{fd, POLLIN, 0};
  if (platform::RetryOnEintr([&] { return poll(&p, 1, -1); }) < 0) return Frame::kError;
  if ((p.revents & POLLIN) == 0) return Frame::kOtherEndGone;
  *lastByteNs = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return Frame::kOtherEndGone;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return Frame::kError;
    if (n > 0) *lastByteNs = platform::MonotonicNs();
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, timeoutMs) <= 0) return Frame::kEnded;
  }
}

// Sends the ACK once platform::MonotonicNs reaches `dueNs`; false when it
// cannot be written.
inline bool AckAt(int fd, int64_t dueNs) {
  platform::SleepUntil(dueNs);
  const unsigned char ack = 0x06;
  return write(fd, &ack, 1) == 1;
}

// Runs the receiver until the other end goes away (0) or the device fails
// (1): for each frame, the ACK at the time `due(lastByteNs)` names.
template <typename Due>
int Serve(int fd, int timeoutMs, Due due) {
  for (;;) {
    int64_t lastByteNs = 0;
    switch (ReadFrame(fd, timeoutMs, &lastByteNs)) {
      case Frame::kOtherEndGone:
        return 0;
      case Frame::kError:
        return 1;
      case Frame::kEnded:
        break;
    }
    if (!AckAt(fd, due(lastByteNs))) return 1;
  }
}

}  // namespace benchreceiver
