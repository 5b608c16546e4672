// SPDX-License-Identifier: Apache-2.0
// The ideal receiver of the link: it sends each frame's ACK exactly 30 ms
// after the frame's last byte came (the read time-out that ends a frame,
// 10 ms, and the pause before the ACK, 20 ms), whenever it learns that the
// frame has ended. A late ACK of it is the system's lateness alone: its
// wake-up after the absolute deadline.
//   ideal_receiver [--durable DIR] DEVICE
// Plain, nothing is decoded, written or started. With --durable, before
// each ACK (and still no sooner than 30 ms) the frame goes into a new file
// of DIR, which is synced, and then DIR itself: the least any receiver must
// do for an acknowledged event to be on disk, and so the floor of a host
// whose event files lie on that disk.
// Opens DEVICE (a pseudo-terminal's slave) in raw mode as the host does, and
// prints "ready" once it is open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/frame_receiver.h"

namespace {

// The receive loop's read time-out and its pause between a frame and its
// ACK: the ACK's due time after the frame's last byte.
constexpr int kTimeoutMs = 10;
constexpr long kAckAfterLastByteNs = (10 + 20) * 1000000L;

// One frame's file in `dir` (its descriptor `folder`), synced with its
// name; false when it cannot be.
bool StoreDurably(const char* dir, int folder, unsigned serial) {
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%ld-%u.frame", dir, static_cast<long>(getpid()), serial);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  static const char kFrame[87] = "\x02U";
  bool ok =
      write(fd, kFrame, sizeof kFrame) == static_cast<ssize_t>(sizeof kFrame) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && fsync(folder) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool durable = argc == 4 && std::strcmp(argv[1], "--durable") == 0;
  if (argc != 2 && !durable) {
    std::fprintf(stderr, "usage: ideal_receiver [--durable DIR] DEVICE\n");
    return 2;
  }
  const char* dir = durable ? argv[2] : nullptr;
  int folder = -1;
  if (durable && (folder = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    std::perror(dir);
    return 1;
  }
  int fd = benchreceiver::OpenDevice(argv[argc - 1]);
  if (fd < 0) return 1;
  unsigned serial = 0;
  return benchreceiver::Serve(fd, kTimeoutMs, [&](int64_t lastByteNs) {
    if (durable && !StoreDurably(dir, folder, serial++)) std::perror("ideal_receiver: store");
    return lastByteNs + kAckAfterLastByteNs;
  });
}
