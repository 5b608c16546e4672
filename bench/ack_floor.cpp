// SPDX-License-Identifier: Apache-2.0
// The least a receiver can do for a frame: the floor of the link's
// turnaround. It reads whatever arrives on DEVICE, takes the frame as ended
// when a read time-out passes without a byte (the receive loop can know the
// end no sooner), waits the pause that the link demands before the ACK on an
// absolute monotonic deadline, and sends the ACK. Nothing is decoded, written
// or started; the benchmarks run it beside the host, frame for frame.
//   ack_floor DEVICE [TIMEOUT_MS [PAUSE_MS]]
// Prints "ready" once the device is open.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The plug-in's read time-out and its pause between a frame and the ACK.
constexpr int kDefaultTimeoutMs = 10;
constexpr int kDefaultPauseMs = 20;

void AddMs(timespec* t, int ms) {
  t->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  t->tv_sec += ms / 1000 + t->tv_nsec / 1000000000L;
  t->tv_nsec %= 1000000000L;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ack_floor DEVICE [TIMEOUT_MS [PAUSE_MS]]\n");
    return 2;
  }
  const int timeoutMs = argc > 2 ? std::atoi(argv[2]) : kDefaultTimeoutMs;
  const int pauseMs = argc > 3 ? std::atoi(argv[3]) : kDefaultPauseMs;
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
  // The floor is the best the system can do: timers as sharp as it allows.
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
    // The frame: bytes until a time-out passes without one.
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) return 0;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return 1;
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, timeoutMs) <= 0) break;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    AddMs(&deadline, pauseMs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    const unsigned char ack = 0x06;
    if (write(fd, &ack, 1) != 1) return 1;
  }
}
