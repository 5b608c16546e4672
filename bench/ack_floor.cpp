// SPDX-License-Identifier: Apache-2.0
// The least a receiver can do for a frame: the floor of the link's
// turnaround. It reads whatever arrives on DEVICE, takes the frame as ended
// when a read time-out passes without a byte (the receive loop can know the
// end no sooner), waits the pause that the link demands before the ACK on an
// absolute monotonic deadline, and sends the ACK. Nothing is decoded, written
// or started; the benchmarks run it beside the host, frame for frame.
//   ack_floor DEVICE [TIMEOUT_MS [PAUSE_MS]]
// Prints "ready" once the device is open.
#include <cstdio>
#include <cstdlib>

#include "bench/frame_receiver.h"

namespace {

// The plug-in's read time-out and its pause between a frame and the ACK.
constexpr int kDefaultTimeoutMs = 10;
constexpr int kDefaultPauseMs = 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ack_floor DEVICE [TIMEOUT_MS [PAUSE_MS]]\n");
    return 2;
  }
  const int timeoutMs = argc > 2 ? std::atoi(argv[2]) : kDefaultTimeoutMs;
  const int pauseMs = argc > 3 ? std::atoi(argv[3]) : kDefaultPauseMs;
  int fd = benchreceiver::OpenDevice(argv[1]);
  if (fd < 0) return 1;
  // The pause counts from when the frame's end is known.
  return benchreceiver::Serve(
      fd, timeoutMs, [&](int64_t) { return platform::MonotonicNs() + pauseMs * 1000000LL; });
}
