// SPDX-License-Identifier: Apache-2.0
// The ideal receiver of the link: it sends each frame's ACK exactly 30 ms
// after the frame's last byte came (the read time-out that ends a frame,
// 10 ms, and the pause before the ACK, 20 ms), whenever it learns that the
// frame has ended. Nothing is decoded, written or started. A late ACK of it
// is the system's lateness alone: its wake-up after the absolute deadline.
//   ideal_receiver DEVICE
// Opens DEVICE (a pseudo-terminal's slave) in raw mode as the host does, and
// prints "ready" once it is open.
#include <cstdio>

#include "bench/frame_receiver.h"

namespace {

// The receive loop's read time-out and its pause between a frame and its
// ACK: the ACK's due time after the frame's last byte.
constexpr int kTimeoutMs = 10;
constexpr long kAckAfterLastByteNs = (10 + 20) * 1000000L;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ideal_receiver DEVICE\n");
    return 2;
  }
  int fd = benchreceiver::OpenDevice(argv[1]);
  if (fd < 0) return 1;
  return benchreceiver::Serve(fd, kTimeoutMs, [](const timespec& lastByte) {
    return benchreceiver::Later(lastByte, kAckAfterLastByteNs);
  });
}
