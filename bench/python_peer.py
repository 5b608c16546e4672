#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A peer of the host for bench/disk_turnaround.py: a receiver in plain
Python that does per event what the plug-in does, with plain writes and
nothing shared between its lines but the folder and a lock for the names.
One thread per line: a frame is read to its end (10 ms without a byte),
its .ALR and .MSG each written into a temporary file of their own and
synced, linked to the next free hex name (a link never replaces), the
temporary names removed, the folder synced, the batch file started (not
waited for; a thread reaps it), and the ACK sent 30 ms after the frame's
last byte, or at once when that is past.

    python_peer.py WORKDIR BATCH DEVICE...

WORKDIR holds LOG/; prints "ready" once every device is open."""
import os
import select
import sys
import termios
import threading
import time
import tty

ACK_AFTER = 0.030
READ_TIMEOUT = 0.010


class Names:
    """The next hex name, the clock's second or the last one + 1."""

    def __init__(self):
        self.lock = threading.Lock()
        self.last = 0

    def next(self):
        with self.lock:
            self.last = max(int(time.time()), self.last + 1)
            return "%08X" % (self.last & 0xFFFFFFFF)


def write_temp(log, serial, text):
    name = ".tmp-%d-%d" % (os.getpid(), serial)
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666, dir_fd=log)
    try:
        os.write(fd, text)
        os.fsync(fd)
    finally:
        os.close(fd)
    return name


def store(log, names, serial, frame):
    alr = b"8000\n" + frame[58:67] + b"Halle\n0\n0\n0\n0\n"
    msg = frame[58:67] + b"\n[Messages]\nMsg1=" + frame[58:67] + b"\n"
    temps = [write_temp(log, serial * 2, alr), write_temp(log, serial * 2 + 1, msg)]
    while True:
        hexname = names.next()
        try:
            os.link(temps[0], hexname + ".ALR", src_dir_fd=log, dst_dir_fd=log)
        except FileExistsError:
            continue
        try:
            os.link(temps[1], hexname + ".MSG", src_dir_fd=log, dst_dir_fd=log)
        except FileExistsError:
            os.unlink(hexname + ".ALR", dir_fd=log)
            continue
        break
    for t in temps:
        os.unlink(t, dir_fd=log)
    os.fsync(log)
    return hexname


def read_frame(fd):
    """The frame's bytes and the time of its last byte; None at the end."""
    select.select([fd], [], [])
    got, last = b"", 0.0
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            return None, 0.0
        if not chunk:
            return None, 0.0
        got, last = got + chunk, time.monotonic()
        if not select.select([fd], [], [], READ_TIMEOUT)[0]:
            return got, last


def open_device(device):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    return fd


def serve(fd, log, names, serials, batch, children):
    while True:
        frame, last = read_frame(fd)
        if frame is None:
            return
        serial = next(serials)
        hexname = store(log, names, serial, frame.ljust(87, b"\0"))
        pid = os.posix_spawn(batch, [batch, "8000", "./LOG/%s.MSG" % hexname, hexname],
                             os.environ)
        children.put(pid)
        delay = last + ACK_AFTER - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        os.write(fd, b"\x06")


def main():
    import itertools
    import queue
    workdir, batch, devices = sys.argv[1], sys.argv[2], sys.argv[3:]
    log = os.open(os.path.join(workdir, "LOG"), os.O_RDONLY | os.O_DIRECTORY)
    names, serials, children = Names(), itertools.count(), queue.Queue()
    threading.Thread(target=lambda: [os.waitpid(children.get(), 0) for _ in iter(int, 1)],
                     daemon=True).start()
    fds = [open_device(d) for d in devices]
    threads = [threading.Thread(target=serve, args=(fd, log, names, serials, batch, children),
                                daemon=True) for fd in fds]
    for t in threads:
        t.start()
    print("ready", flush=True)
    for t in threads:
        t.join()


main()
