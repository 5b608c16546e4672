# SPDX-License-Identifier: Apache-2.0
"""What the two turnaround harnesses (turnaround.py, realtime_turnaround.py)
share: the host's working folder, the alarm frame they send, and the timed
exchange of one frame for its ACK."""
import os
import select
import shutil
import sys
import tempfile
import time


def make_site(build, prefix, where=None):
    """A working folder for the host: the module, a batch file that does
    nothing, and settings with no watchdog and no poll ENQ, so that the line
    carries only frames and ACKs. In `where` (None: the system's temp)."""
    work = tempfile.mkdtemp(prefix=prefix, dir=where)
    os.mkdir(os.path.join(work, "LOG"))
    shutil.copy(os.path.join(build, "ORVALDIX.so"), work)
    with open(os.path.join(work, "ORVALDIX.BAT"), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(work, "ORVALDIX.BAT"), 0o755)
    with open(os.path.join(work, "ORVALDIX.INI"), "w") as f:
        f.write("[Config]\nEnqIntervalSec=1\nWriteToLog=0\n[WatchDog]\nWatchDogActive=0\n")
    return work


def alarm_frame():
    """An 87-byte layout 1 alarm frame with its check byte."""
    frame = bytearray(87)
    frame[0], frame[1], frame[4], frame[9], frame[10], frame[12] = 2, 85, 3, 0x11, 1, 0x12
    frame[58:67] = b"Melder 12"
    frame[85] = 3
    for b in frame[1:86]:
        frame[86] ^= b
    return bytes(frame)


def read(fd, n, timeout):
    """Up to `n` bytes from `fd`, as many as come within `timeout` seconds."""
    got, end = b"", time.monotonic() + timeout
    while len(got) < n:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        got += os.read(fd, n - len(got))
    return got


def exchange(fd, frame, program):
    """Milliseconds from the frame's last byte to its ACK; `program` ends
    with "PROGRAM: no ACK" when none comes."""
    os.write(fd, frame)
    sent = time.monotonic()
    if read(fd, 1, 3) != b"\x06":
        sys.exit(program + ": no ACK")
    return (time.monotonic() - sent) * 1000
