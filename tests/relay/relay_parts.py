# SPDX-License-Identifier: Apache-2.0
"""The real parts around orvaldix-relay in its tests: a mosquitto broker that
can be stopped and started again on its port (with persistence, so that a
subscriber's session outlives the outage), a subscriber that keeps reading,
the host's status socket as a small server speaking its contract, and the
relay itself in a scratch site."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "handoff"))
import receivers  # noqa: E402
from receivers import deadline_wait, die_with_the_test, tool, _user  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Broker(receivers.Broker):
    """mosquitto on a loopback port with a password file and persistence in
    its own folder; stop() and start() keep the port and the sessions
    (without `persistent` the broker forgets every session at a stop)."""

    def __init__(self, users, extra="", persistent=True):
        super().__init__(users, persistent=persistent, extra=extra)

    def stop(self):
        self.halt()

    def close(self):
        receivers.Broker.stop(self)


class Subscriber:
    """mosquitto_sub on `topic` with a persistent session (it comes back by
    itself after the broker's outage and gets what was queued for it)."""

    def __init__(self, broker, user, password, topic="#", client_id=None):
        self.dir = tempfile.mkdtemp(prefix="orvaldix-relay-sub-")
        with open(os.path.join(self.dir, "mosquitto_sub"), "w") as f:
            f.write(f"-u {user}\n-P {password}\n")
        self.lines = []
        self.lock = threading.Lock()
        cid = client_id or f"test-sub-{os.getpid()}-{time.monotonic_ns()}"
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", tool("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port),
             "-t", topic, "-q", "1", "-c", "-i", cid, "-d", "-F", "RELAY-MESSAGE %r %t %p"],
            env={**os.environ, "XDG_CONFIG_HOME": self.dir}, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=die_with_the_test)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline_wait(lambda: self.subacks() >= 1 or self.proc.poll() is not None,
                      what="the subscription")
        if self.subacks() < 1:
            raise AssertionError("mosquitto_sub did not subscribe:\n" + self.output())

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line)

    def subacks(self):
        with self.lock:
            return sum(1 for l in self.lines if b"received SUBACK" in l)

    def output(self):
        with self.lock:
            return b"".join(self.lines).decode(errors="replace")

    def messages(self, topic=None):
        """[(retained, topic, payload)] in the order they came."""
        out = []
        with self.lock:
            lines = list(self.lines)
        for line in lines:
            if line.startswith(b"RELAY-MESSAGE "):
                parts = line.rstrip(b"\n").split(b" ", 3)
                if len(parts) < 4:
                    parts.append(b"")
                _, retained, t, payload = parts
                if topic is None or t.decode() == topic:
                    out.append((retained == b"1", t.decode(), payload))
        return out

    def payloads(self, topic):
        return [p for _, _, p in self.messages(topic)]

    def events(self, topic):
        return [json.loads(p) for p in self.payloads(topic)]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def status_document(modules):
    """The host's status document (schema 1) for `modules`: a list of
    (name, port state, polling)."""
    now = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
    return {"schema": 1,
            "host": {"version": "1.0.0 (git test)", "pid": os.getpid(), "started": now, "now": now,
                     "workdir": "/tmp"},
            "modules": [{"module": name, "file": f"/tmp/{name}.so",
                         "port": {"name": "COM2", "device": "/dev/pts/9", "state": state,
                                  "reason": None if state == "open" else "the device went away",
                                  "since": now, "reopens": 0, "bytes_read": 10, "bytes_written": 5,
                                  "last_read": now, "last_written": now},
                         "polling": polling, "silent_after_s": 60, "frames_acked": 1,
                         "status": None, "handoffs": {"started": 0, "failed": 0, "killed": 0},
                         "dropped": {"status": 0, "trace": 0}} for name, state, polling in modules]}


class StatusServer:
    """The host's status socket as the contract has it: one request line (or
    none within 2 s), one JSON document ending in a newline, then the close.
    `modules` may be changed while it runs; close() removes the socket."""

    def __init__(self, path, modules):
        self.path = path
        self.modules = modules
        self.requests = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(path):
            os.unlink(path)
        self.sock.bind(path)
        os.chmod(path, 0o660)
        self.sock.listen(8)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    conn.recv(64)
                except OSError:
                    pass
                self.requests += 1
                try:
                    conn.sendall(json.dumps(status_document(self.modules)).encode() + b"\n")
                except OSError:
                    pass

    def close(self):
        self.running = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


class Relay:
    """orvaldix-relay run in a site folder, its output in a file."""

    def __init__(self, binary, site, env=None):
        self.binary = binary
        self.site = site
        self.env = {**os.environ, "TZ": "ORV-2", **(env or {})}
        self.log_file = os.path.join(site, "relay.log")
        self.proc = None
        self.runs = 0

    def start(self, wait=True):
        self.runs += 1
        out = open(self.log_file, "ab")
        self.proc = subprocess.Popen([self.binary, "run", "--site", self.site], stdout=out,
                                     stderr=out, stdin=subprocess.DEVNULL, env=self.env,
                                     preexec_fn=die_with_the_test)
        out.close()
        if wait:
            want = self.runs
            deadline_wait(lambda: self.log().count("running on") >= want or self.proc.poll() is not None,
                          what="the relay's start")
            if self.proc.poll() is not None:
                raise AssertionError("the relay ended at its start:\n" + self.log())

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def add(self, *args, env=None):
        return subprocess.run([self.binary, "add", "--site", self.site, "--", *args], capture_output=True,
                              env={**self.env, **(env or {})}, timeout=120)

    def status(self, *args):
        return subprocess.run([self.binary, "status", "--site", self.site, *args],
                              capture_output=True, env=self.env, timeout=120)


class Mqtt311Only:
    """A broker of MQTT 3.1.1 alone, as older ones are: in front of the real
    mosquitto (which speaks 5 and cannot be told not to), a loopback port
    that answers a CONNECT of protocol level 5 with 3.1.1's "unacceptable
    protocol version" and closes, and passes every other connection through."""

    def __init__(self, broker):
        self.broker = broker
        self.refused = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.listen(8)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    @staticmethod
    def _read(conn, head, n):
        while len(head) < n:
            more = conn.recv(n - len(head))
            if not more:
                return None
            head += more
        return head

    def _one(self, conn):
        # The fixed header, the remaining length (a variable-length number)
        # and the variable header up to the protocol level.
        head = self._read(conn, b"", 2)
        while head is not None and head[-1] & 0x80:
            head = self._read(conn, head, len(head) + 1)
        head = head and self._read(conn, head, len(head) + 7)
        if head is None:
            conn.close()
            return
        if head[-1] == 5:
            self.refused += 1
            conn.sendall(b"\x20\x02\x00\x01")
            conn.close()
            return
        up = socket.create_connection(("127.0.0.1", self.broker.port))
        up.sendall(head)
        for a, b in ((conn, up), (up, conn)):
            threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.sock.close()
