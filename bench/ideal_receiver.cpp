// SPDX-License-Identifier: Apache-2.0
// The ideal receiver of the link: it sends each frame's ACK exactly 30 ms
// after the frame's last byte came (the read time-out that ends a frame,
// 10 ms, and the pause before the ACK, 20 ms), whenever it learns that the
// frame has ended. Nothing is decoded, written or started. A late ACK of it
// is the system's lateness alone: its wake-up after the absolute deadline.
//   ideal_receiver DEVICE
// Opens DEVICE (a pseudo-terminal's slave) in raw mode as the host does, and
// prints "ready" once it is open.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// The receive loop's read time-out and its pause between a frame and its
// ACK: the ACK's due time after the frame's last byte.
constexpr int kTimeoutMs = 10;
constexpr long kAckAfterLastByteNs = (10 + 20) * 1000000L;

timespec Later(timespec t, long ns) {
  t.tv_nsec += ns;
  t.tv_sec += t.tv_nsec / 1000000000L;
  t.tv_nsec %= 1000000000L;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ideal_receiver DEVICE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  // The host's receive thread asks for the same: timers as sharp as can be.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::printf("ready\n");
  std::fflush(stdout);

  unsigned char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if ((p.revents & POLLIN) == 0) return 0;  // the other end went away
    timespec last{};
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) return 0;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return 1;
      if (n > 0) clock_gettime(CLOCK_MONOTONIC, &last);
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, kTimeoutMs) <= 0) break;
    }
    const timespec due = Later(last, kAckAfterLastByteNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    const unsigned char ack = 0x06;
    if (write(fd, &ack, 1) != 1) return 1;
  }
}
