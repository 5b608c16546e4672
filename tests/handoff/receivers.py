# SPDX-License-Identifier: Apache-2.0
"""The real receivers and the scratch site of the hand-off tests: a
mosquitto broker and a subscriber, an HTTP(S) server, a working folder
set up as a site whose tools record their command lines, and panel-sim with
the real host on it. The relay's tests use them too."""

import http.server
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

def deadline_wait(condition, seconds=60.0, what="a condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


def die_with_the_test():
    """A child started with this ends when the test does, even when CTest
    kills the test at its time-out: no broker outlives a run."""
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def tool(name):
    return shutil.which(name) or f"/usr/sbin/{name}"


def self_signed(folder, name):
    """A key and certificate for 127.0.0.1 made with openssl in `folder`
    (name.key, name.pem), good for two days: (key path, certificate path)."""
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return key, cert


def tls_server_context(test, prefix):
    """A TLS server context with a certificate of its own for 127.0.0.1, in
    a folder that goes with the test (skips the test where openssl is
    missing): (context, certificate path)."""
    if shutil.which("openssl") is None:
        test.skipTest("openssl is not installed: no certificate to test with")
    d = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, d, True)
    key, cert = self_signed(d, "receiver")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx, cert


class PanelRun:
    """panel-sim on a pseudo-terminal in a site's folder and the real host
    on it, both writing into processes.log there: the whole way of the host
    tests. stop() ends what still runs (TERM, after 30 s KILL)."""

    def __init__(self, folder):
        self.folder = folder
        self.pty = os.path.join(folder, "panel")
        self.out = open(os.path.join(folder, "processes.log"), "wb")
        self.panel = None
        self.host = None

    def start_panel(self, panel_sim, script):
        """True once panel-sim's pseudo-terminal is there; False when
        panel-sim ended first (log() says why)."""
        self.panel = subprocess.Popen([panel_sim, "--pty", self.pty, "--script", script, "--enq-every", "2"],
                                      stdout=self.out, stderr=self.out, stdin=subprocess.DEVNULL,
                                      preexec_fn=die_with_the_test)
        deadline_wait(lambda: os.path.exists(self.pty) or self.panel.poll() is not None,
                      what="panel-sim's pseudo-terminal")
        return os.path.exists(self.pty)

    def start_host(self, host, module, env):
        """`zodivev run` in the folder with COM2 on panel-sim's terminal."""
        self.host = subprocess.Popen([host, "run", "--workdir", self.folder, "--port-map", f"COM2={self.pty}",
                                      module], stdout=self.out, stderr=self.out, stdin=subprocess.DEVNULL,
                                     env=env, cwd=self.folder, preexec_fn=die_with_the_test)
        return self.host

    def log(self):
        with open(os.path.join(self.folder, "processes.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        for p in (self.panel, self.host):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.out.close()


class Site:
    """A scratch working folder set up as a site: the recipe under the name
    the host calls, handoff.sh beside it, handoff.conf, secret files, event
    files under LOG/. Every tool the recipes start passes a shim first that
    records its command line, so that a secret on one is seen."""

    SHIMMED = ("mosquitto_pub", "curl", "timeout", "jq", "iconv", "logger", "sed", "date")

    def __init__(self, source, recipe, as_name, conf_lines=(), lib=True):
        self.dir = tempfile.mkdtemp(prefix="orvaldix-handoff-")
        self.tmp = os.path.join(self.dir, "tmp")
        self.shim = os.path.join(self.dir, "shim")
        self.argv_log = os.path.join(self.dir, "argv.log")
        os.makedirs(os.path.join(self.dir, "LOG"))
        os.makedirs(self.tmp)
        os.makedirs(self.shim)
        src = os.path.join(source, "packaging", "handoff")
        shutil.copy(os.path.join(src, recipe), os.path.join(self.dir, as_name))
        if lib:
            shutil.copy(os.path.join(src, "handoff.sh"), self.dir)
        self.name = as_name
        self.write("handoff.conf", "".join(line + "\n" for line in conf_lines).encode())
        for t in self.SHIMMED:
            real = shutil.which(t)
            if real is None:
                continue
            path = os.path.join(self.shim, t)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\n" "$0 $*" >> "{self.argv_log}"\nexec {real} "$@"\n')
            os.chmod(path, 0o755)

    def write(self, rel, data, mode=0o644, mtime=None):
        path = os.path.join(self.dir, rel)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def secret(self, rel, text):
        return self.write(rel, text.encode() + b"\n", 0o600)

    def run(self, *args, tz, env=None, timeout=120):
        e = {"PATH": self.shim + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
             "TMPDIR": self.tmp, "TZ": tz, "HOME": self.dir}
        e.update(env or {})
        return subprocess.run(["/bin/sh", "./" + self.name, *args], cwd=self.dir, env=e,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def command_lines(self):
        try:
            with open(self.argv_log, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Broker:
    """mosquitto on a free loopback port, with a password file. A port that
    another process takes between the look-up and the start makes mosquitto
    fail; then the next port is tried."""

    def __init__(self, users, persistent=False, extra=""):
        self.dir = tempfile.mkdtemp(prefix="orvaldix-broker-")
        self.passwd = os.path.join(self.dir, "passwd")
        open(self.passwd, "w").close()
        os.chmod(self.passwd, 0o600)
        for user, password in users.items():
            subprocess.run([tool("mosquitto_passwd"), "-b", self.passwd, user, password], check=True,
                           capture_output=True)
        self.persistent = persistent
        self.extra = extra
        self.proc = None
        self.starts = 0
        try:
            for _ in range(20):
                s = socket.socket()
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
                s.close()
                if self.start():
                    return
            raise AssertionError("mosquitto did not start on any of 20 ports:\n" + self.log())
        except BaseException:
            self.stop()
            raise

    def start(self):
        """Starts mosquitto on the broker's port (again, after halt()); False
        when it ended at once (the port taken)."""
        self.starts += 1
        conf = os.path.join(self.dir, "mosquitto.conf")
        self.log_file = os.path.join(self.dir, f"broker-{self.port}-{self.starts}.log")
        # With persistence a subscriber's session outlives a halt().
        persistence = (f"persistence true\npersistence_location {self.dir}/\n" if self.persistent
                       else "persistence false\n")
        with open(conf, "w") as f:
            # The log file, unlike stdout, is written line by line: its
            # "running" line tells that the listener is up.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\n"
                    f"password_file {self.passwd}\n{persistence}"
                    f"log_dest file {self.log_file}\nlog_type all\n"
                    # Run as root it would drop to user mosquitto, who cannot read
                    # the scratch folder.
                    f"user {_user()}\n{self.extra}")
        self.proc = subprocess.Popen([tool("mosquitto"), "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     preexec_fn=die_with_the_test)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            if f"listen socket on port {self.port}." in self.log() and " running" in self.log():
                return True
            time.sleep(0.02)
        raise AssertionError("mosquitto did not come up:\n" + self.log())

    def log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except (FileNotFoundError, AttributeError):
            return ""

    def halt(self):
        """Ends mosquitto; its folder stays for a start() on the same port."""
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def stop(self):
        self.halt()
        shutil.rmtree(self.dir, ignore_errors=True)


def _user():
    return pwd.getpwuid(os.getuid()).pw_name


class Subscriber:
    """mosquitto_sub on every topic, for one message, with its own option
    file for the credentials; it gives up by itself after its -W time-out."""

    def __init__(self, broker, user, password, count=1):
        self.dir = tempfile.mkdtemp(prefix="orvaldix-sub-")
        with open(os.path.join(self.dir, "mosquitto_sub"), "w") as f:
            f.write(f"-u {user}\n-P {password}\n")
        self.lines = []
        self.proc = subprocess.Popen(
            # Line-buffered: the SUBACK line is what the test waits for.
            ["stdbuf", "-oL", tool("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-t", "#", "-q", "1",
             "-C", str(count), "-W", "90", "-d", "-F", "HANDOFF-MESSAGE %t %p"],
            env={**os.environ, "XDG_CONFIG_HOME": self.dir}, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=die_with_the_test)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            # Not retained: only a subscription in place before the publish gets it.
            deadline_wait(lambda: any(b"received SUBACK" in l for l in self.lines) or
                          self.proc.poll() is not None, what="the subscription")
            if not any(b"received SUBACK" in l for l in self.lines):
                raise AssertionError("mosquitto_sub did not subscribe:\n" + self.output())
        except BaseException:
            self.close()
            raise

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def output(self):
        return b"".join(self.lines).decode(errors="replace")

    def messages(self):
        """(topic, payload) of what arrived, once the subscriber has ended."""
        self.proc.wait(120)
        self.reader.join(30)
        out = []
        for line in self.lines:
            if line.startswith(b"HANDOFF-MESSAGE "):
                _, topic, payload = line.rstrip(b"\n").split(b" ", 2)
                out.append((topic.decode(), payload))
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Receiver(http.server.ThreadingHTTPServer):
    """An HTTP server on a port of its own choosing (port 0: no race); it
    records each request and answers with the next of `answers` (the last
    one repeats): a status, or (status, {header: value})."""

    daemon_threads = True

    def __init__(self, answers=(200,), tls=None):
        self.requests = []
        self.answers = list(answers)
        super().__init__(("127.0.0.1", 0), Handler)
        if tls:
            self.socket = tls.wrap_socket(self.socket, server_side=True)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/hook/events", scheme="http"):
        return f"{scheme}://127.0.0.1:{self.server_address[1]}{path}"

    def stop(self):
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        srv = self.server
        srv.requests.append((self.command, self.path, dict(self.headers.items()), body))
        answer = srv.answers.pop(0) if len(srv.answers) > 1 else srv.answers[0]
        status, headers = answer if isinstance(answer, tuple) else (answer, {})
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = do_PUT = do_POST

    def log_message(self, *args):
        pass
