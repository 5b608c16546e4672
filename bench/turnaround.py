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
import shutil
import subprocess
import sys
import tty

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from turnaround_parts import alarm_frame, exchange, make_site, read

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 500

work = make_site(build, "orvaldix-turnaround-")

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
    frame = alarm_frame()
    host_times, floor_times = [], []
    for _ in range(frames):
        # Host and floor take turns, so that both see the same load.
        host_times.append(exchange(master, frame, "turnaround"))
        floor_times.append(exchange(floor_master, frame, "turnaround"))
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
