#!/usr/bin/env python3
"""Frame-to-ACK turnaround of the real host and module, measured from a
second, independent harness: a pseudo-terminal pair made here, the host
started on its slave, 87-byte alarm frames sent back to back.

    bench/turnaround.py [BUILD_DIR] [FRAMES]
"""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 500

work = tempfile.mkdtemp(prefix="orvaldix-turnaround-")
os.mkdir(os.path.join(work, "LOG"))
shutil.copy(os.path.join(build, "ORVALDIX.so"), work)
with open(os.path.join(work, "ORVALDIX.BAT"), "w") as f:
    f.write("#!/bin/sh\n")
os.chmod(os.path.join(work, "ORVALDIX.BAT"), 0o755)
with open(os.path.join(work, "ORVALDIX.INI"), "w") as f:
    # No watchdog and no poll ENQ: the line carries only frames and ACKs.
    f.write("[Config]\nEnqIntervalSec=1\nWriteToLog=0\n[WatchDog]\nWatchDogActive=0\n")

master, slave = pty.openpty()
tty.setraw(master)
host = subprocess.Popen(
    [os.path.join(build, "host", "zodivev"), "run", "--workdir", work,
     "--port-map", "COM2=" + os.ttyname(slave), os.path.join(work, "ORVALDIX.so")],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read(n, timeout):
    got, end = b"", time.monotonic() + timeout
    while len(got) < n:
        ready, _, _ = select.select([master], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        got += os.read(master, n - len(got))
    return got


try:
    if len(read(40, 10)) != 40:
        sys.exit("turnaround: the host sent no greeting")
    frame = bytearray(87)
    frame[0], frame[1], frame[4], frame[9], frame[10], frame[12] = 2, 85, 3, 0x11, 1, 0x12
    frame[58:67] = b"Melder 12"
    frame[85] = 3
    for b in frame[1:86]:
        frame[86] ^= b
    times = []
    for _ in range(frames):
        os.write(master, bytes(frame))
        sent = time.monotonic()
        if read(1, 3) != b"\x06":
            sys.exit("turnaround: no ACK")
        times.append((time.monotonic() - sent) * 1000)
    times.sort()
    print("frames %d  p50 %.1f ms  p99 %.1f ms  max %.1f ms  (floor 30 ms)" %
          (frames, times[len(times) // 2], times[len(times) * 99 // 100], times[-1]))
finally:
    host.kill()
    host.wait()
    shutil.rmtree(work, ignore_errors=True)
