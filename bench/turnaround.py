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
import shutil
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from turnaround_parts import await_greeting, make_site, start_host, start_receiver, take_turns

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 500

work = make_site(build, "orvaldix-turnaround-")

sync_shim = os.environ.get("ORVALDIX_BENCH_SYNC_SHIM") == "1"
env = dict(os.environ)
env.pop("ORVALDIX_BENCH_SYNC_SHIM", None)
if sync_shim:
    env["LD_PRELOAD"] = os.path.join(build, "bench", "libsync_shim.so")

host, master, slave = start_host(build, work, env=env)
floor = None


def figures(times):
    times = sorted(times)
    return "p50 %.2f ms  p99 %.2f ms  max %.2f ms" % (
        times[len(times) // 2], times[len(times) * 99 // 100], times[-1])


try:
    floor, floor_master = start_receiver([os.path.join(build, "bench", "ack_floor")], "turnaround")
    await_greeting(master, "turnaround")
    host_times, floor_times = take_turns(master, floor_master, frames, "turnaround")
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
    if floor is not None:
        floor.kill()
        floor.wait()
    shutil.rmtree(work, ignore_errors=True)
