#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Frame-to-ACK turnaround of the real host beside the ideal receiver, in
four conditions: a quiet machine and one busy loop per core (started and
stopped here), each with and without zodivev run --realtime. In each, the
host (on a pseudo-terminal pair made here, as in turnaround.py) and
ideal_receiver (on a pair of its own; it sends each ACK exactly 30 ms after
the frame's last byte) take 87-byte alarm frames in turns, frame for frame,
so that both see the same load. Printed: each one's p50 and p99, and the
host's p99 minus the ideal receiver's.

    bench/realtime_turnaround.py [BUILD_DIR] [FRAMES_PER_CONDITION]

With --realtime the ideal receiver runs at the same priority (chrt -f 10),
so that the host is held to what a program at its priority can do. The
harness itself runs under SCHED_FIFO at 20 in every condition where it may,
so that its own wake-ups do not blur the figures; it says so when it may not.
The event files go to /dev/shm (ORVALDIX_BENCH_DIR=DIR: elsewhere).
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from turnaround_parts import (await_greeting, busy_loops, harness_priority, make_site,
                              percentile as p, start_host, start_receiver, stop, take_turns)

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 500
PRIORITY = 10          # --realtime's default
HARNESS_PRIORITY = 20  # above the receivers: the harness sees each ACK at once
BENCH_DIR = os.environ.get("ORVALDIX_BENCH_DIR") or (
    "/dev/shm" if os.path.isdir("/dev/shm") else None)
GOAL_MS = 0.5          # host p99 within this of the ideal receiver's, with --realtime


def site():
    # In memory unless told otherwise: the event files' syncs then cost
    # nothing, and the figures show the scheduling, not the disk (which other
    # work on the machine can hold up for tens of milliseconds).
    return make_site(build, "orvaldix-rt-turnaround-", BENCH_DIR)


def measure(realtime):
    """(host times, ideal times, the host's real-time line) for one condition."""
    work = site()
    host, master, slave = start_host(build, work, ["--realtime=%d" % PRIORITY] if realtime else [],
                                     stdout=subprocess.PIPE)
    ideal_command = [os.path.join(build, "bench", "ideal_receiver")]
    if realtime:
        ideal_command = ["chrt", "-f", str(PRIORITY)] + ideal_command
    ideal = None
    said = ""
    try:
        ideal, ideal_master = start_receiver(ideal_command, "realtime_turnaround")
        await_greeting(master, "realtime_turnaround")
        host_times, ideal_times = take_turns(master, ideal_master, frames, "realtime_turnaround")
    finally:
        host.kill()
        out = host.communicate()[0].decode(errors="replace")
        said = next((l.split("zodivev: ", 1)[-1] for l in out.splitlines()
                     if "real-time" in l or "--realtime" in l), "")
        os.close(master)
        os.close(slave)
        if ideal is not None:
            ideal.kill()
            ideal.wait()
            os.close(ideal_master)
        shutil.rmtree(work, ignore_errors=True)
    return host_times, ideal_times, said


def main():
    # Reset on fork: the host, the ideal receiver and the busy loops start
    # at normal priority (the ideal one is raised by chrt).
    harness = harness_priority(HARNESS_PRIORITY)
    cores = len(os.sched_getaffinity(0))
    print("frames %d per condition, %d cores, %s, event files in %s" %
          (frames, cores, harness, BENCH_DIR or tempfile.gettempdir()))
    results = []
    for load in ("quiet", "busy"):
        loops = busy_loops(cores, "realtime_turnaround") if load == "busy" else []
        try:
            for realtime in (False, True):
                load_before = os.getloadavg()[0]
                host_times, ideal_times, said = measure(realtime)
                label = "%s, %s" % ("quiet" if load == "quiet" else "one busy loop per core",
                                    "--realtime" if realtime else "normal priority")
                diff = p(host_times, 99) - p(ideal_times, 99)
                results.append((realtime, diff))
                print("%-40s load %4.1f  host p50 %.2f p99 %.2f  ideal p50 %.2f p99 %.2f  "
                      "host p99 - ideal p99 %+.2f ms" %
                      (label, load_before, p(host_times, 50), p(host_times, 99),
                       p(ideal_times, 50), p(ideal_times, 99), diff))
                if realtime and not said.startswith("real-time:"):
                    print("  the host had no real-time priority: %s" % (said or "(it said nothing)"))
        finally:
            stop(loops)
    worst = max(d for r, d in results if r)
    print("goal, with --realtime: host p99 within %.1f ms of the ideal's: %s (worst %+.2f ms)" %
          (GOAL_MS, "met" if worst <= GOAL_MS else "missed", worst))


main()
