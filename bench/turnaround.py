#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Frame-to-ACK turnaround of the real host and module, measured from a
second, independent harness: a pseudo-terminal pair made here, the host
started on its slave, 87-byte alarm frames sent back to back. Frame for
frame, the same frame goes to the floor as well: ack_floor on a pty pair of
its own, which only waits out the read time-out and the pause before the
ACK, so that both are measured under the same load.

    bench/turnaround.py [BUILD_DIR] [FRAMES]

ORVALDIX_BENCH_SYNC_SHIM=1 preloads the bench's sync_shim into the host
(each event file synced before its link, its folder after).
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

sync_shim = os.environ.get("ORVALDIX_BENCH_SYNC_SHIM") == "1"
env = dict(os.environ)
env.pop("ORVALDIX_BENCH_SYNC_SHIM", None)
if sync_shim:
    env["LD_PRELOAD"] = os.path.join(build, "bench", "libsync_shim.so")

master, slave = pty.openpty()
tty.setraw(master)
host = subprocess.Popen(
    [os.path.join(build, "host", "zodivev"), "run", "--workdir", work,
     "--port-map", "COM2=" + os.ttyname(slave), os.path.join(work, "ORVALDIX.so")],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)

floor_master, floor_slave = pty.openpty()
tty.setraw(floor_master)
floor = subprocess.Popen([os.path.join(build, "bench", "ack_floor"), os.ttyname(floor_slave)],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def read(fd, n, timeout):
    got, end = b"", time.monotonic() + timeout
    while len(got) < n:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        got += os.read(fd, n - len(got))
    return got


def exchange(fd, frame):
    """Milliseconds from the frame's last byte to its ACK."""
    os.write(fd, frame)
    sent = time.monotonic()
    if read(fd, 1, 3) != b"\x06":
        sys.exit("turnaround: no ACK")
    return (time.monotonic() - sent) * 1000


def figures(times):
    times = sorted(times)
    return "p50 %.2f ms  p99 %.2f ms  max %.2f ms" % (
        times[len(times) // 2], times[len(times) * 99 // 100], times[-1])


try:
    if floor.stdout.readline().strip() != b"ready":
        sys.exit("turnaround: ack_floor did not start")
    os.close(floor_slave)
    if len(read(master, 40, 10)) != 40:
        sys.exit("turnaround: the host sent no greeting")
    frame = bytearray(87)
    frame[0], frame[1], frame[4], frame[9], frame[10], frame[12] = 2, 85, 3, 0x11, 1, 0x12
    frame[58:67] = b"Melder 12"
    frame[85] = 3
    for b in frame[1:86]:
        frame[86] ^= b
    host_times, floor_times = [], []
    for _ in range(frames):
        # Host and floor take turns, so that both see the same load.
        host_times.append(exchange(master, bytes(frame)))
        floor_times.append(exchange(floor_master, bytes(frame)))
    # Each frame's time, in the order sent, for the picture of ./run bench.
    for variable, legend, times in (("ORVALDIX_TURNAROUND_CSV", "host", host_times),
                                    ("ORVALDIX_TURNAROUND_FLOOR_CSV", "floor", floor_times)):
        if os.environ.get(variable):
            with open(os.environ[variable], "w") as out:
                out.write("frame,%s\n" % legend)
                out.writelines("%d,%.3f\n" % (i + 1, t) for i, t in enumerate(times))
    print("frames %d%s\n  host   %s\n  floor  %s" %
          (frames, "  (event files synced by sync_shim)" if sync_shim else "",
           figures(host_times), figures(floor_times)))
finally:
    host.kill()
    host.wait()
    floor.kill()
    floor.wait()
    shutil.rmtree(work, ignore_errors=True)
