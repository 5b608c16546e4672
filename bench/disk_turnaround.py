#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Frame-to-ACK turnaround and CPU per event of the real host with 1, 16 or
32 modules on one LOG, on the disk a site has, beside three receivers that
take the same frames on lines of their own:

  ideal    bench/ideal_receiver, one per line: each ACK 30 ms after the
           frame's last byte, nothing written;
  durable  ideal_receiver --durable, one per line, all in one folder: before
           each ACK a file written and synced, and the folder synced: the
           least that puts an acknowledged event on that disk;
  python   bench/python_peer.py, one process with a thread per line, doing
           per event what the plug-in does (two files each written and
           synced under a temporary name, linked, the folder synced, the
           batch file started) with plain writes.

In each round one frame goes to every line of one of them at once, and the
four take rounds in turn, so that all see the same load. Conditions: the
disks (/dev/shm, and a journaled ext4 file system on a loop device that the
benchmark makes and mounts, which needs root: said and skipped without it),
quiet and with one busy loop per core, with and without --realtime (the
receivers then under chrt -f 10), and the module counts.

    bench/disk_turnaround.py [--build DIR] [--rounds N] [--modules 1,16,32]
                             [--disks shm,ext4] [--loads quiet,busy]
                             [--realtime no,yes] [--host-build DIR]

--host-build takes the host and the module from another build (an older
one, to compare); the receivers always come from --build.

Printed per condition and receiver: p50, p99 and max in ms over every
line's frames, and CPU per event (the process's user + system time over
the events it took: the host's and the Python peer's own, without their
batch files'; the receivers' summed); then the host's p99 minus the
durable one's and the host's CPU per event against the Python peer's.
"""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from turnaround_parts import (_raw_pair, alarm_frame, await_greeting, busy_loops,
                              harness_priority, percentile, start_receiver, stop)

HERE = os.path.dirname(os.path.abspath(__file__))
PRIORITY = 10
HARNESS_PRIORITY = 20
TICKS = os.sysconf("SC_CLK_TCK")
PROGRAM = "disk_turnaround"


def cpu_seconds(pid):
    """User + system time of `pid` so far (its threads, not its children)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Ext4Loop:
    """A journaled ext4 file system in a file, mounted on a loop device."""

    def __init__(self):
        self.image = tempfile.mktemp(prefix="orvaldix-ext4-", suffix=".img", dir="/var/tmp")
        self.mount = tempfile.mkdtemp(prefix="orvaldix-ext4-")
        self.mounted = False

    def make(self):
        """None when mounted, else why not."""
        if os.geteuid() != 0:
            return "not root: mkfs.ext4 and mount -o loop need root"
        with open(self.image, "wb") as f:
            f.truncate(1 << 30)
        for command in (["mkfs.ext4", "-q", "-F", "-N", "400000", "-O", "has_journal", self.image],
                        ["mount", "-o", "loop", self.image, self.mount]):
            done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode != 0:
                return "%s failed: %s" % (command[0], done.stderr.decode(errors="replace").strip())
        self.mounted = True
        return None

    def remove(self):
        if self.mounted:
            subprocess.run(["umount", self.mount])
        os.rmdir(self.mount)
        if os.path.exists(self.image):
            os.remove(self.image)


def host_site(build, where, modules):
    """A working folder with `modules` copies of the module (M01 ...), each
    on COMn (n from 2), with a batch file that does nothing."""
    work = tempfile.mkdtemp(prefix="orvaldix-disk-", dir=where)
    os.mkdir(os.path.join(work, "LOG"))
    os.mkdir(os.path.join(work, "mod"))
    for m in range(modules):
        name = "M%02d" % (m + 1)
        shutil.copy(os.path.join(build, "ORVALDIX.so"), os.path.join(work, "mod", name + ".so"))
        with open(os.path.join(work, name + ".BAT"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(work, name + ".BAT"), 0o755)
        with open(os.path.join(work, name + ".INI"), "w") as f:
            f.write("[Config]\nPort=COM%d\nEnqIntervalSec=1\nWriteToLog=0\n"
                    "[WatchDog]\nWatchDogActive=0\n" % (m + 2))
    return work


class Subject:
    """One receiver under test: its processes, the masters of its lines,
    its times and the time its rounds took."""

    def __init__(self, name, processes, masters, cpu_pids):
        self.name, self.processes, self.masters, self.cpu_pids = name, processes, masters, cpu_pids
        self.times, self.busy = [], 0.0
        self.cpu_start = self.cpu()

    def cpu(self):
        return sum(cpu_seconds(pid) for pid in self.cpu_pids)

    def round(self, frame):
        """One frame to every line at once; each ACK's time after its frame."""
        began = time.monotonic()
        sent = {}
        for fd in self.masters:
            os.write(fd, frame)
            sent[fd] = time.monotonic()
        waiting = set(self.masters)
        while waiting:
            ready, _, _ = select.select(list(waiting), [], [], 5)
            if not ready:
                sys.exit("%s: %s: no ACK on %d lines" % (PROGRAM, self.name, len(waiting)))
            now = time.monotonic()
            for fd in ready:
                if os.read(fd, 1) == b"\x06":
                    self.times.append((now - sent[fd]) * 1000)
                    waiting.discard(fd)
        self.busy += time.monotonic() - began

    def figures(self):
        events = len(self.times)
        cpu = self.cpu() - self.cpu_start
        return {"p50": percentile(self.times, 50), "p99": percentile(self.times, 99),
                "max": max(self.times), "cpu_ms": cpu * 1000 / events,
                "core": 100 * cpu / self.busy}


def chrt(command, realtime):
    return (["chrt", "-f", str(PRIORITY)] + command) if realtime else command


def start_subjects(build, host_build, where, modules, realtime, cleanup):
    """The host and the three receivers, each on `modules` lines of its own."""
    work = host_site(host_build, where, modules)
    cleanup.append(lambda: shutil.rmtree(work, ignore_errors=True))
    pairs = [_raw_pair() for _ in range(modules)]
    command = [os.path.join(host_build, "host", "zodivev"), "run", "--workdir", work]
    for m, (_, slave) in enumerate(pairs):
        command += ["--port-map", "COM%d=%s" % (m + 2, os.ttyname(slave))]
    if realtime:
        command.append("--realtime=%d" % PRIORITY)
    command += [os.path.join(work, "mod", "M%02d.so" % (m + 1)) for m in range(modules)]
    host = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cleanup.append(lambda: stop([host]))
    for master, slave in pairs:
        cleanup.append(lambda fds=(master, slave): [os.close(fd) for fd in fds])
    for master, _ in pairs:
        await_greeting(master, PROGRAM)
    subjects = [Subject("host", [host], [m for m, _ in pairs], [host.pid])]

    ideal = [os.path.join(build, "bench", "ideal_receiver")]
    frames = tempfile.mkdtemp(prefix="orvaldix-durable-", dir=where)
    cleanup.append(lambda: shutil.rmtree(frames, ignore_errors=True))
    for name, args in (("ideal", []), ("durable", ["--durable", frames])):
        started = [start_receiver(chrt(ideal + args, realtime), PROGRAM) for _ in range(modules)]
        cleanup.append(lambda s=started: [(stop([p]), os.close(m)) for p, m in s])
        subjects.append(Subject(name, [p for p, _ in started], [m for _, m in started],
                                [p.pid for p, _ in started]))

    peer_work = tempfile.mkdtemp(prefix="orvaldix-peer-", dir=where)
    cleanup.append(lambda: shutil.rmtree(peer_work, ignore_errors=True))
    os.mkdir(os.path.join(peer_work, "LOG"))
    peer_pairs = [_raw_pair() for _ in range(modules)]
    peer = subprocess.Popen(
        chrt([sys.executable, os.path.join(HERE, "python_peer.py"), peer_work, "/bin/true"] +
             [os.ttyname(s) for _, s in peer_pairs], realtime),
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    cleanup.append(lambda: stop([peer]))
    for master, slave in peer_pairs:
        cleanup.append(lambda fds=(master, slave): [os.close(fd) for fd in fds])
    if peer.stdout.readline().strip() != b"ready":
        sys.exit(PROGRAM + ": python_peer.py did not start")
    subjects.append(Subject("python", [peer], [m for m, _ in peer_pairs], [peer.pid]))
    return subjects


def measure(args, where, modules, realtime):
    cleanup = []
    try:
        subjects = start_subjects(args.build, args.host_build or args.build, where, modules,
                                  realtime, cleanup)
        frame = alarm_frame()
        for s in subjects:  # every line's first event opens what stays open
            s.round(frame)
            s.times, s.busy, s.cpu_start = [], 0.0, s.cpu()
        for _ in range(args.rounds):
            for s in subjects:
                s.round(frame)
        return {s.name: s.figures() for s in subjects}
    finally:
        for step in reversed(cleanup):
            step()


def report(label, figures):
    print(label)
    for name in ("host", "ideal", "durable", "python"):
        f = figures[name]
        print("  %-8s p50 %6.2f  p99 %6.2f  max %7.2f ms   CPU %6.3f ms/event (%5.1f %% of a core)"
              % (name, f["p50"], f["p99"], f["max"], f["cpu_ms"], f["core"]))
    host, durable, peer = figures["host"], figures["durable"], figures["python"]
    print("  host p99 - durable p99 %+.2f ms; host CPU/event %.0f %% of the Python peer's, "
          "p99 %+.2f ms against it" % (host["p99"] - durable["p99"],
                                        100 * host["cpu_ms"] / peer["cpu_ms"],
                                        host["p99"] - peer["p99"]))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--modules", default="1,16,32")
    parser.add_argument("--disks", default="shm,ext4")
    parser.add_argument("--loads", default="quiet,busy")
    parser.add_argument("--realtime", default="no,yes")
    parser.add_argument("--host-build", default=None)
    args = parser.parse_args()
    harness = harness_priority(HARNESS_PRIORITY)
    cores = len(os.sched_getaffinity(0))
    print("%d rounds per condition, %d cores, %s" % (args.rounds, cores, harness))
    for disk in args.disks.split(","):
        loop = Ext4Loop() if disk == "ext4" else None
        where = "/dev/shm"
        if loop is not None:
            why = loop.make()
            if why is not None:
                print("journaled ext4 on a loop device: skipped (%s)" % why)
                loop.remove()
                continue
            where = loop.mount
        try:
            for load in args.loads.split(","):
                loops = busy_loops(cores, PROGRAM) if load == "busy" else []
                try:
                    for realtime in (r == "yes" for r in args.realtime.split(",")):
                        for modules in (int(m) for m in args.modules.split(",")):
                            before = os.getloadavg()[0]
                            figures = measure(args, where, modules, realtime)
                            report("%s, %s, %s, %d module%s (load %.1f)" % (
                                "journaled ext4 (loop)" if loop else "/dev/shm",
                                "quiet" if load == "quiet" else "every core busy",
                                "--realtime" if realtime else "normal priority", modules,
                                "" if modules == 1 else "s", before), figures)
                finally:
                    stop(loops)
        finally:
            if loop is not None:
                loop.remove()


main()
