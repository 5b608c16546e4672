# SPDX-License-Identifier: Apache-2.0
"""What the two turnaround harnesses (turnaround.py, realtime_turnaround.py)
share: the host's working folder, the host and a stand-in receiver each on a
pseudo-terminal pair of its own, the alarm frame they send, and the timed
exchange of one frame for its ACK."""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty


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


def _raw_pair():
    master, slave = pty.openpty()
    tty.setraw(master)
    return master, slave


def start_host(build, work, options=(), stdout=subprocess.DEVNULL, env=None):
    """`zodivev run` in `work` with COM2 on a new pseudo-terminal, and any
    further `options`: (process, master, slave)."""
    master, slave = _raw_pair()
    host = subprocess.Popen(
        [os.path.join(build, "host", "zodivev"), "run", "--workdir", work,
         "--port-map", "COM2=" + os.ttyname(slave), *options, os.path.join(work, "ORVALDIX.so")],
        stdout=stdout, stderr=subprocess.DEVNULL, env=env)
    return host, master, slave


def start_receiver(command, program):
    """`command` (a stand-in receiver of bench/, perhaps under chrt) with a
    new pseudo-terminal as its last argument, once it says "ready":
    (process, master). `program` ends with "PROGRAM: NAME did not start"."""
    master, slave = _raw_pair()
    receiver = subprocess.Popen(command + [os.ttyname(slave)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
    if receiver.stdout.readline().strip() != b"ready":
        receiver.kill()
        sys.exit("%s: %s did not start" % (program, os.path.basename(command[-1])))
    os.close(slave)
    return receiver, master


def await_greeting(master, program):
    """The host's 40 bytes of greeting on the line, or "PROGRAM: the host
    sent no greeting"."""
    if len(read(master, 40, 10)) != 40:
        sys.exit(program + ": the host sent no greeting")


def take_turns(host_master, receiver_master, frames, program):
    """`frames` alarm frames to the host and to the receiver in turns, so
    that both see the same load: (host times, receiver times) in ms."""
    frame = alarm_frame()
    host_times, receiver_times = [], []
    for _ in range(frames):
        host_times.append(exchange(host_master, frame, program))
        receiver_times.append(exchange(receiver_master, frame, program))
    return host_times, receiver_times


def percentile(times, q):
    """The q-th percentile of `times` (the value at that rank)."""
    times = sorted(times)
    return times[min(len(times) - 1, len(times) * q // 100)]


def busy_loops(n, program):
    """`n` shell busy loops at normal priority; `program` ends with "PROGRAM:
    a busy loop is not at normal priority" should one have inherited a
    real-time priority (it would hold its CPU from everything else)."""
    loops = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(n)]
    for loop in loops:
        if os.sched_getscheduler(loop.pid) != os.SCHED_OTHER:
            for other in loops:
                other.kill()
            sys.exit(program + ": a busy loop is not at normal priority")
    return loops


def stop(processes):
    for process in processes:
        process.kill()
        process.wait()


def harness_priority(priority):
    """The harness under SCHED_FIFO `priority`, with reset on fork (what it
    starts runs at normal priority); the words that say how it runs."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK,
                              os.sched_param(priority))
        return "harness under SCHED_FIFO %d" % priority
    except OSError as e:
        return "harness at normal priority (SCHED_FIFO refused: %s)" % e.strerror
