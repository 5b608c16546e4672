# SPDX-License-Identifier: Apache-2.0
"""A fleet on one machine: many sites, each with its own working folder, the
real host (`zodivev run` with the real module) on panel-sim's
pseudo-terminal, relay.BAT and relay-kjarun.cmd, and `orvaldix-relay run`;
one central mosquitto, half of the sites behind a site broker bridged to it;
one node-exporter whose textfile folder gets every site's host and relay
metrics, scraped by one Prometheus; one subscriber (QoS 1, persistent
session, deduplicating on id). Meanwhile hosts and relays are SIGKILLed and
started again as systemd would, the central broker restarts once, one
site's clock is set back and one site switches from mqtt.BAT to relay.BAT
with a month of LOG. At the end: every event a panel got an ACK for arrived,
once per id after deduplication, under its own site; nothing of the
switched site's old LOG; every site online with its link ON; every site's
series in Prometheus.

  test_fleet.py fleet --source DIR --host ZODIVEV --module ORVALDIX.so
                --panel-sim PANEL-SIM --relay ORVALDIX-RELAY [--sites N]
  test_fleet.py timer --source DIR --host ZODIVEV   (two instances' files of
                the package's metrics timer, read by node-exporter)

Every wait is for a condition, bounded by minutes; what the test started is
ended by its pid."""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay"))
from relay_parts import Broker, Subscriber, Relay, free_port  # noqa: E402
from receivers import deadline_wait, die_with_the_test, tool  # noqa: E402
from metrics_timer import end_process, sanitized  # noqa: E402

SKIP = 77
PASSWORD = "fleet-secret"
USERS = {"relay": PASSWORD, "sub": PASSWORD, "bridge": PASSWORD}
TZ = "ORV-2"
RESTART_SEC = 1.0  # the units' RestartSec, shortened: the fleet's minutes are few
MINUTES = 60.0
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
CLOCK_BACK_S = 3600


def log(text):
    print(f"{time.strftime('%H:%M:%S')} {text}", flush=True)


def default_site(folder):
    """The relay's site when SITE= is unset: the machine's name and the
    folder's base name."""
    return sanitized(socket.gethostname()) + "-" + sanitized(os.path.basename(folder))


class TimedSubscriber(Subscriber):
    """The relay tests' subscriber, with the arrival time of each line."""

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.__dict__.setdefault("times", []).append(time.time())
                self.lines.append(line)

    def arrivals(self):
        """[(arrival, topic, payload)] of the messages so far."""
        with self.lock:
            pairs = list(zip(self.__dict__.get("times", []), self.lines))
        out = []
        for at, line in pairs:
            if line.startswith(b"RELAY-MESSAGE "):
                parts = line.rstrip(b"\n").split(b" ", 3) + [b""]
                out.append((at, parts[2].decode(), parts[3]))
        return out


def retained(broker, topics):
    """{topic: payload} of what `broker` holds retained on `topics`."""
    args = [tool("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-u", "sub", "-P",
            PASSWORD, "--retained-only", "-v", "-W", "2"]
    for t in topics:
        args += ["-t", t]
    res = subprocess.run(args, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    out = {}
    for line in res.stdout.decode(errors="replace").splitlines():
        topic, _, payload = line.partition(" ")
        out[topic] = payload
    return out


class Service:
    """A process kept running as systemd's Restart=always keeps a unit's:
    started again RESTART_SEC after it ended, unless it is stopped."""

    def __init__(self, name, start):
        self.name = name
        self._start = start
        self.proc = None
        self.wanted = False
        self.died_at = None
        self.starts = 0
        self.kills = 0
        self.lock = threading.Lock()

    def start(self):
        with self.lock:
            self.wanted = True
            self.proc = self._start()
            self.starts += 1
            self.died_at = None

    def kill(self):
        with self.lock:
            if self.proc is not None and self.proc.poll() is None:
                self.proc.send_signal(signal.SIGKILL)
                self.proc.wait()
                self.kills += 1
                return True
        return False

    def tend(self, now):
        with self.lock:
            if not self.wanted or self.proc is None or self.proc.poll() is None:
                return
            if self.died_at is None:
                self.died_at = now
                return
            if now - self.died_at < RESTART_SEC:
                return
        self.start()

    def stop(self):
        with self.lock:
            self.wanted = False
            p = self.proc
        if p is not None:
            end_process(p)

    def running(self):
        return self.proc is not None and self.proc.poll() is None


class FleetSite:
    """One site: its folder, panel-sim, host and relay (the last two as
    services), the broker its relay speaks to."""

    def __init__(self, fleet, index, broker, named):
        self.fleet = fleet
        self.index = index
        self.folder = os.path.join(fleet.dir, f"site{index + 1:02d}")
        self.named = named
        self.site = f"fleet-{index + 1:02d}" if named else default_site(self.folder)
        self.broker = broker
        self.bridged = broker is not fleet.central
        self.alarms = []  # the panel's texts, one a frame, in the script's order
        self.clock_file = None  # the site whose clock is set back
        self.switch_at_start = False  # runs mqtt.BAT until the switch
        self.month_names = set()  # the month of LOG the switched site had
        self.panel = None
        self.host = Service(f"host {self.site}", self._start_host)
        self.relay = Service(f"relay {self.site}", self._start_relay)
        self.relay_run = Relay(fleet.args.relay, self.folder)

    # ---- the folder ----

    def write(self, rel, data, mode=0o644, mtime=None):
        path = os.path.join(self.folder, rel)
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.chmod(path + ".new", mode)
        os.replace(path + ".new", path)  # a batch file is never seen half-written
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def install(self, recipe, as_name):
        with open(os.path.join(self.fleet.args.source, "packaging", "handoff", recipe), "rb") as f:
            self.write(as_name, f.read(), 0o755)

    def make(self, rng, count):
        os.makedirs(os.path.join(self.folder, "LOG"))
        shutil.copy(self.fleet.args.module, os.path.join(self.folder, "ORVALDIX.so"))
        self.write("ORVALDIX.INI", b"[Config]\n[WatchDog]\nWatchDogActive=1\n")
        conf = ["MQTT_HOST=127.0.0.1", f"MQTT_PORT={self.broker.port}", "MQTT_USER=relay",
                f"MQTT_PASSWORD_FILE={self.fleet.password_file}", "MQTT_RECONNECT_MAX=2",
                "RELAY_STATUS_SECONDS=1", "RELAY_RECONCILE_SECONDS=2", "HA_DISCOVERY=off"]
        if self.named:
            conf.append(f"SITE={self.site}")
        self.write("handoff.conf", "".join(c + "\n" for c in conf).encode())
        if self.switch_at_start:
            self.install("mqtt.BAT", "ORVALDIX.BAT")
            self.install("handoff.sh", "handoff.sh")
            self.install("mqtt-kjarun.cmd", "kjarun.cmd")
            self.month_of_log()
        else:
            self.install("relay.BAT", "ORVALDIX.BAT")
            self.install("relay-kjarun.cmd", "kjarun.cmd")
        lines = ["sleep 500"]
        for k in range(count):
            text = f"M{k + 1:03d}-S{self.index + 1:02d}"
            self.alarms.append(text)
            lines.append(f"1 alarm {rng.randint(1, 99)} {text}|Fleet|Halle {k % 9 + 1}")
            lines.append(f"sleep {rng.randint(300, 2500)}")
        self.write("panel.script", "".join(l + "\n" for l in lines).encode())

    def month_of_log(self):
        """Two events a day for 30 days, as the plug-in names and dates
        them: what a site that ran mqtt.BAT for a month has in LOG."""
        now = int(time.time())
        for day in range(30, 0, -1):
            for hour in (9, 17):
                at = now - day * 86400 + hour * 60
                name = f"{at:08X}"
                text = f"OLD{day:02d}-{hour}".encode()
                self.write(f"LOG/{name}.ALR", b"8000\n" + text + b"\n0\n0\n0\n0\n", mtime=at)
                self.write(f"LOG/{name}.MSG", b"\n" + text + b"\n[Messages]\nMsg1=" + text + b"\n",
                           mtime=at)
                self.month_names.add(name)

    # ---- the processes ----

    def start_panel(self):
        out = open(os.path.join(self.folder, "panel-sim.log"), "ab")
        self.panel = subprocess.Popen(
            [self.fleet.args.panel_sim, "--pty", os.path.join(self.folder, "panel"), "--script",
             os.path.join(self.folder, "panel.script"), "--enq-every", "2", "--resends", "1000",
             "--exit-after", "3600"],
            stdout=out, stderr=out, stdin=subprocess.DEVNULL, preexec_fn=die_with_the_test)
        out.close()

    def host_env(self):
        env = {**os.environ, "TZ": TZ, "ORVALDIX_RELAY": self.fleet.args.relay}
        if self.clock_file:
            # The whole machine's clock, as the host and its batch files see it.
            env.update({"LD_PRELOAD": FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE": self.clock_file,
                        "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                        "FAKETIME_DONT_RESET": "1"})
        return env

    def _start_host(self):
        out = open(os.path.join(self.folder, "host.log"), "ab")
        p = subprocess.Popen(
            [self.fleet.args.host, "run", "--workdir", self.folder, "--port-map",
             "COM2=" + os.path.join(self.folder, "panel"), os.path.join(self.folder, "ORVALDIX.so")],
            stdout=out, stderr=out, stdin=subprocess.DEVNULL, env=self.host_env(), cwd=self.folder,
            preexec_fn=die_with_the_test)
        out.close()
        return p

    def _start_relay(self):
        env = {}
        if self.clock_file:
            env["ORVALDIX_RELAY_TEST_CLOCK_FILE"] = self.clock_file + ".relay"
        self.relay_run.env.update(env)
        self.relay_run.start(wait=False)
        return self.relay_run.proc

    def set_clock_back(self):
        with open(self.clock_file + ".new", "w") as f:
            f.write(f"-{CLOCK_BACK_S}\n")
        os.replace(self.clock_file + ".new", self.clock_file)
        with open(self.clock_file + ".relay.new", "w") as f:
            f.write(f"-{CLOCK_BACK_S}\n")
        os.replace(self.clock_file + ".relay.new", self.clock_file + ".relay")

    def switch_to_relay(self):
        """What a site switching does: relay.BAT and relay-kjarun.cmd in
        place of the recipes, then the relay started."""
        self.install("relay.BAT", "ORVALDIX.BAT")
        self.install("relay-kjarun.cmd", "kjarun.cmd")
        self.relay.start()

    # ---- what it shows ----

    def alr_names(self):
        return sorted(n[:-4] for n in os.listdir(os.path.join(self.folder, "LOG"))
                      if n.upper().endswith(".ALR"))

    def alr_time(self, name):
        return os.stat(os.path.join(self.folder, "LOG", name + ".ALR")).st_mtime

    def panel_log(self):
        try:
            with open(os.path.join(self.folder, "panel-sim.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def acked_frames(self):
        return {int(n) for n in re.findall(r"received ACK for frame (\d+)", self.panel_log())}

    def write_metrics(self, folder):
        """The host's and the relay's metrics into node-exporter's folder,
        whole or not at all, as the package's timers write them."""
        socket_path = os.path.join(self.folder, "zodivev.status")
        host = [self.fleet.args.host, "status", "--prometheus", "--socket", socket_path]
        if self.named:
            host += ["--site", self.site]
        jobs = [(host, f"{self.site}.prom")]
        if os.path.exists(os.path.join(self.folder, "relay.sqlite")):
            jobs.append(([self.fleet.args.relay, "status", "--site", self.folder, "--metrics"],
                         f"{self.site}-relay.prom"))
        for argv, name in jobs:
            target = os.path.join(folder, name)
            with open(target + ".new", "wb") as out:
                subprocess.run(argv, stdout=out, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, timeout=60, env={**os.environ, "TZ": TZ})
            os.replace(target + ".new", target)


class Monitoring:
    """node-exporter with the textfile collector alone, and Prometheus
    scraping it every second."""

    def __init__(self, folder, prometheus=True, textfiles=None):
        self.textfiles = textfiles or os.path.join(folder, "textfiles")
        os.makedirs(self.textfiles, exist_ok=True)
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.procs = []
        self.exporter_port = self._start_exporter()
        self.port = self._start_prometheus() if prometheus else None

    def _spawn(self, argv, name):
        out = open(os.path.join(self.folder, name + ".log"), "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=out, stdin=subprocess.DEVNULL,
                             preexec_fn=die_with_the_test)
        out.close()
        self.procs.append(p)
        return p

    def _up(self, proc, url, what):
        def answers():
            if proc.poll() is not None:
                return True
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    return r.status == 200
            except OSError:
                return False
        deadline_wait(answers, 2 * MINUTES, what)
        return proc.poll() is None

    def _start_exporter(self):
        for _ in range(5):
            port = free_port()
            p = self._spawn([tool("prometheus-node-exporter"), "--collector.disable-defaults",
                             "--collector.textfile", "--collector.textfile.directory",
                             self.textfiles, "--web.listen-address", f"127.0.0.1:{port}"],
                            "node-exporter")
            if self._up(p, f"http://127.0.0.1:{port}/metrics", "node-exporter"):
                return port
        raise AssertionError("node-exporter did not start on any of 5 ports")

    def _start_prometheus(self):
        conf = os.path.join(self.folder, "prometheus.yml")
        with open(conf, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{self.exporter_port}']\n")
        for attempt in range(5):
            port = free_port()
            p = self._spawn([tool("prometheus"), "--config.file", conf, "--storage.tsdb.path",
                             os.path.join(self.folder, f"tsdb{attempt}"), "--web.listen-address",
                             f"127.0.0.1:{port}"], "prometheus")
            if self._up(p, f"http://127.0.0.1:{port}/-/ready", "Prometheus"):
                return port
        raise AssertionError("Prometheus did not start on any of 5 ports")

    def query(self, expr):
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        try:
            with urllib.request.urlopen(url, timeout=30) as r:
                return json.load(r)["data"]["result"]
        except OSError:
            return []

    def exporter_text(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.exporter_port}/metrics", timeout=30) as r:
            return r.read().decode(errors="replace")

    def stop(self):
        for p in self.procs:
            end_process(p)


class Fleet:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.dir = tempfile.mkdtemp(prefix="orvaldix-fleet-")
        self.password_file = os.path.join(self.dir, "mqtt.password")
        with open(self.password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(self.password_file, 0o600)
        self.central = None
        self.site_brokers = []
        self.sites = []
        self.sub = None
        self.monitoring = None
        self.stopping = threading.Event()
        self.events = []  # (time since the start, what happened)
        self.threads = []
        self.failures = []
        self.t0 = time.monotonic()

    def note(self, what):
        self.events.append((time.monotonic() - self.t0, what))
        log(what)

    def expect(self, ok, what):
        if not ok:
            self.failures.append(what)
            log("FAILED: " + what)

    # ---- setting up ----

    def bridge_conf(self, name):
        return (f"connection central-{name}\naddress 127.0.0.1:{self.central.port}\n"
                "topic orvaldix/# out 1\ncleansession false\n"
                f"remote_clientid bridge-{name}\nremote_username bridge\n"
                f"remote_password {PASSWORD}\nrestart_timeout 1 3\n")

    def set_up(self):
        n = self.args.sites
        self.central = Broker(USERS)
        for i in range(n):
            broker = self.central
            if i % 2 == 1:  # half of the sites behind a broker of their own
                broker = Broker(USERS, extra=self.bridge_conf(f"s{i + 1:02d}"))
                self.site_brokers.append(broker)
            self.sites.append(FleetSite(self, i, broker, named=i % 4 < 2))
        # The roles: a direct site switching recipes, a bridged one whose
        # clock is set back (with fewer than 3 sites, neither).
        self.switched = self.sites[2] if n >= 3 else None
        self.clocked = self.sites[1] if n >= 3 else None
        if self.switched:
            self.switched.switch_at_start = True
        if self.clocked:
            self.clocked.clock_file = os.path.join(self.dir, "clock")
            for path in (self.clocked.clock_file, self.clocked.clock_file + ".relay"):
                with open(path, "w") as f:
                    f.write("+0\n" if path == self.clocked.clock_file else "0\n")
        for s in self.sites:
            s.make(self.rng, self.args.alarms)
        self.sub = TimedSubscriber(self.central, "sub", PASSWORD, topic="orvaldix/#",
                                   client_id=f"fleet-sub-{os.getpid()}")
        self.monitoring = Monitoring(os.path.join(self.dir, "monitoring"))
        for s in self.sites:
            s.start_panel()
        for s in self.sites:
            deadline_wait(lambda: os.path.exists(os.path.join(s.folder, "panel")) or
                          s.panel.poll() is not None, 2 * MINUTES, "panel-sim's pseudo-terminal")
            if s.panel.poll() is not None:
                raise AssertionError(f"panel-sim of {s.site} ended:\n" + s.panel_log())
            s.host.start()
            if not s.switch_at_start:
                s.relay.start()
        self.note(f"{n} sites up ({len(self.site_brokers)} behind a bridged broker)")

    # ---- the run ----

    def supervise(self):
        while not self.stopping.is_set():
            now = time.monotonic()
            for s in self.sites:
                s.host.tend(now)
                s.relay.tend(now)
            self.stopping.wait(0.1)

    def write_metrics(self):
        while not self.stopping.is_set():
            for s in self.sites:
                try:
                    s.write_metrics(self.monitoring.textfiles)
                except (OSError, subprocess.TimeoutExpired) as e:
                    log(f"metrics of {s.site}: {e}")
            self.stopping.wait(2)

    def scripts_done(self):
        return all(len(s.acked_frames()) >= len(s.alarms) for s in self.sites)

    def chaos(self):
        """SIGKILLs while the panels send, and the one-time faults at their
        moments; ends once every panel has every frame acknowledged."""
        once = [(0.15, self.switch), (0.3, self.clock_back), (0.45, self.restart_central)]
        span = self.args.alarms * 1.5 + 5  # about the scripts' length, in seconds
        end = time.monotonic() + 10 * MINUTES
        while time.monotonic() < end:
            elapsed = time.monotonic() - self.t_run
            while once and elapsed >= once[0][0] * span:
                once.pop(0)[1]()
            if not once and self.scripts_done():
                return
            s = self.rng.choice(self.sites)
            if s is self.switched and s.relay.starts == 0:
                pass  # mqtt.BAT hands on at most once: not killed before the switch
            elif self.rng.random() < 0.5:
                if s.host.kill():
                    self.note(f"SIGKILL host of {s.site}")
            elif s.relay.kill():
                self.note(f"SIGKILL relay of {s.site}")
            time.sleep(self.rng.uniform(0.3, 1.2))
        self.expect(False, "the panels' scripts were not all acknowledged within 10 minutes: " +
                    ", ".join(f"{s.site} {len(s.acked_frames())}/{len(s.alarms)}" for s in self.sites))

    def switch(self):
        if self.switched:
            self.switched.switch_to_relay()
            self.note(f"{self.switched.site}: switched from mqtt.BAT to relay.BAT "
                      f"({len(self.switched.alr_names())} events in LOG)")

    def clock_back(self):
        if self.clocked:
            self.clocked.set_clock_back()
            self.note(f"{self.clocked.site}: clock set back by {CLOCK_BACK_S} s")

    def restart_central(self):
        self.central.halt()
        self.note("central broker stopped")
        if not self.central.start():
            raise AssertionError("the central broker did not start again:\n" + self.central.log())
        self.note("central broker started again")

    def run(self):
        self.t_run = time.monotonic()
        for target in (self.supervise, self.write_metrics):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self.threads.append(t)
        self.chaos()
        self.note("chaos over: every frame acknowledged")

    # ---- the checks ----

    def delivered(self):
        """{site: {id: [(arrival, event)]}} of the relay's events, and
        {site: {name: text}} of the events mqtt.BAT handed on (no id)."""
        by_id, recipe = {}, {}
        for at, topic, payload in self.sub.arrivals():
            parts = topic.split("/")
            if len(parts) != 4 or parts[3] != "event":
                continue
            try:
                e = json.loads(payload)
            except ValueError:
                self.expect(False, f"not JSON on {topic}: {payload[:200]!r}")
                continue
            if "id" not in e:
                recipe.setdefault(parts[1], {})[e.get("name")] = e.get("text", "")
                continue
            self.expect(e["id"].split("/", 1)[0] == parts[1] == e.get("site"),
                        f"{e['id']} on {topic} with site {e.get('site')}")
            by_id.setdefault(parts[1], {}).setdefault(e["id"], []).append((at, e))
        return by_id, recipe

    def missing(self):
        """What is not (yet) at the subscriber: [(site, what)]. The switched
        site's events before the switch are mqtt.BAT's (no id)."""
        by_id, recipe = self.delivered()
        out = []
        for s in self.sites:
            events = [e for v in by_id.get(s.site, {}).values() for _, e in v]
            names = {e["name"] for e in events} | set(recipe.get(s.site, {}))
            texts = [e.get("text", "") for e in events] + list(recipe.get(s.site, {}).values())
            out += [(s.site, f"LOG/{n}.ALR") for n in s.alr_names()
                    if n not in s.month_names and n not in names]
            out += [(s.site, f"ACKed frame {k} ({s.alarms[k - 1]})") for k in s.acked_frames()
                    if not any(s.alarms[k - 1] in t for t in texts)]
        return out

    def site_states(self):
        held = retained(self.central, ["orvaldix/+/status", "orvaldix/+/+/link"])
        return {s.site: (held.get(f"orvaldix/{s.site}/status"),
                         held.get(f"orvaldix/{s.site}/ORVALDIX/link")) for s in self.sites}

    def series_sites(self, metric):
        """The sites of `metric`'s series in Prometheus; of an _up metric,
        those that say up."""
        return {r["metric"].get("site") for r in self.monitoring.query(metric)
                if r["value"][1] == "1" or not metric.endswith("_up")}

    def check(self):
        sites = {s.site for s in self.sites}
        try:
            deadline_wait(lambda: not self.missing(), 5 * MINUTES, "every acknowledged event")
        except AssertionError:
            self.expect(False, "not delivered: " + "; ".join(f"{a} {b}" for a, b in self.missing()))
        by_id, recipe = self.delivered()
        # A repeat is the same object: two events under one id would be one
        # to a consumer deduplicating on it.
        for ids in by_id.values():
            for i, v in ids.items():
                shapes = {json.dumps({k: x for k, x in e.items() if k != "late"}, sort_keys=True)
                          for _, e in v}
                self.expect(len(shapes) == 1, f"{len(shapes)} different events under the id {i}")
        switched = self.switched
        if switched:
            relayed = {e["name"] for v in by_id.get(switched.site, {}).values() for _, e in v}
            stale = sorted(relayed & switched.month_names)
            self.expect(not stale, f"{switched.site} published its month of LOG: {stale[:5]}")
            # A new outbox looks back a minute (for an add that failed just
            # before it was made): what mqtt.BAT handed on in that minute
            # comes again, late and with an id. Told, not failed: it is the
            # relay's choice, and nothing is lost by it.
            again = sorted(relayed & set(recipe.get(switched.site, {})))
            if again:
                log(f"seen: {switched.site}: the relay's new outbox published again, late, "
                    f"{len(again)} event(s) mqtt.BAT had handed on in the minute before the "
                    f"switch: {again[:5]}")
        try:
            deadline_wait(lambda: all(v == ("online", "ON") for v in self.site_states().values()),
                          3 * MINUTES, "every site online with its link ON")
        except AssertionError:
            self.expect(False, "site states: " + json.dumps(
                {k: v for k, v in self.site_states().items() if v != ("online", "ON")}))
        relay_metric = "orvaldix_relay_up" if self.monitoring.query("orvaldix_relay_up") else \
            "orvaldix_relay_waiting_rows"
        self.relay_metric = relay_metric
        for metric in ("zodivev_up", relay_metric):
            try:
                deadline_wait(lambda: self.series_sites(metric) >= sites, 3 * MINUTES,
                              f"{metric} of every site in Prometheus")
            except AssertionError:
                self.expect(False, f"{metric} lacks the sites "
                            f"{sorted(sites - self.series_sites(metric))}")
        errors = self.monitoring.query("node_textfile_scrape_error")
        self.expect(bool(errors) and all(r["value"][1] == "0" for r in errors),
                    f"node_textfile_scrape_error: {errors}")
        return by_id

    def figures(self, by_id):
        raw = sum(len(v) for ids in by_id.values() for v in ids.values())
        unique = sum(len(ids) for ids in by_id.values())
        latencies, prompt = [], []  # of every event; of those not added late
        for ids in by_id.values():
            for v in ids.values():
                first_at, e = min(v, key=lambda p: p[0])
                site = next(s for s in self.sites if s.site == e["site"])
                try:
                    latencies.append(first_at - site.alr_time(e["name"]))
                except OSError:
                    continue
                if not e.get("late"):
                    prompt.append(latencies[-1])
        kills = sum(s.host.kills for s in self.sites), sum(s.relay.kills for s in self.sites)
        late = sum(1 for ids in by_id.values() for v in ids.values() if v[0][1].get("late"))
        log(f"figures: {len(self.sites)} sites, {unique} events delivered ({raw} messages, "
            f"{raw - unique} duplicates, {late} late), {kills[0]} host and {kills[1]} relay "
            f"SIGKILLs, relay metric {self.relay_metric}")
        if latencies:
            # The file's time is the kernel's: a clock set back under
            # faketime leaves it true.
            log(f"figures: delivery latency min {min(latencies):.2f} s, median "
                f"{statistics.median(latencies):.2f} s, max {max(latencies):.2f} s "
                f"(from the event file's time to the subscriber); not late: max "
                f"{max(prompt or [0]):.2f} s")

    # ---- the end ----

    def tear_down(self):
        self.stopping.set()
        for t in self.threads:
            t.join(2 * MINUTES)
        started = []
        for s in self.sites:
            for service in (s.relay, s.host):
                service.stop()
                if service.proc is not None:
                    started.append(service.proc)
            if s.panel is not None:
                if s.panel.poll() is None:
                    s.panel.send_signal(signal.SIGINT)
                    try:
                        s.panel.wait(60)
                    except subprocess.TimeoutExpired:
                        s.panel.kill()
                        s.panel.wait()
                started.append(s.panel)
        if self.monitoring:
            self.monitoring.stop()
            started += self.monitoring.procs
        if self.sub:
            self.sub.close()
            started.append(self.sub.proc)
        for b in [*self.site_brokers, *([self.central] if self.central else [])]:
            b.close()
            if b.proc is not None:
                started.append(b.proc)
        left = [p.pid for p in started if p.poll() is None]
        self.expect(not left, f"still running at the end: {left}")


def fleet_main(args):
    for f in ("host", "module", "panel_sim", "relay"):
        if not getattr(args, f) or not os.path.exists(getattr(args, f)):
            print(f"SKIPPED: --{f.replace('_', '-')} is needed")
            return SKIP
    for t in ("mosquitto", "mosquitto_sub", "mosquitto_passwd", "prometheus",
              "prometheus-node-exporter"):
        if shutil.which(t) is None and not os.path.exists(f"/usr/sbin/{t}"):
            print(f"SKIPPED: {t} is not installed (./run installs it)")
            return SKIP
    if not os.path.exists(FAKETIME_LIB):
        print("SKIPPED: libfaketime is not installed (./run installs faketime)")
        return SKIP
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    log(f"fleet of {args.sites} sites, {args.alarms} alarms each, seed {args.seed}")
    start = time.monotonic()
    fleet = Fleet(args)
    try:
        fleet.set_up()
        fleet.run()
        by_id = fleet.check()
        fleet.figures(by_id)
    except AssertionError as e:
        fleet.expect(False, str(e))
    finally:
        fleet.tear_down()
    panels = [0, 0, 0]  # ACK time-outs, resends, never acknowledged
    for s in fleet.sites:
        m = re.search(r"(\d+) ACK time-outs, (\d+) resends, (\d+) never acknowledged", s.panel_log())
        for i in range(3):
            panels[i] += int(m.group(i + 1)) if m else 0
    log(f"figures: the panels saw {panels[0]} ACK time-outs, {panels[1]} resends, "
        f"{panels[2]} frames never acknowledged")
    if args.keep:
        log(f"kept {fleet.dir}")
    else:
        shutil.rmtree(fleet.dir, ignore_errors=True)
    faults = [what for _, what in fleet.events if "SIGKILL" not in what and "up (" not in what]
    log(f"figures: run time {time.monotonic() - start:.0f} s; besides the SIGKILLs: "
        + "; ".join(faults))
    for f in fleet.failures:
        print("FAILED: " + f)
    print(f"{1 if fleet.failures else 0} failed, {0 if fleet.failures else 1} passed")
    return 1 if fleet.failures else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("group", choices=["fleet", "timer"])
    p.add_argument("--source", required=True)
    p.add_argument("--host")
    p.add_argument("--module")
    p.add_argument("--panel-sim")
    p.add_argument("--relay")
    p.add_argument("--sites", type=int, default=20)
    p.add_argument("--alarms", type=int, default=30, help="alarms each panel sends")
    p.add_argument("--seed", type=int)
    p.add_argument("--keep", action="store_true", help="keep the scratch folder of a failed run")
    args = p.parse_args()
    for attr in ("source", "host", "module", "panel_sim", "relay"):
        if getattr(args, attr):
            setattr(args, attr, os.path.abspath(getattr(args, attr)))
    if args.group == "timer":
        import metrics_timer
        return metrics_timer.main(args)
    if args.sites < 1:
        p.error("--sites takes a number of 1 or more")
    return fleet_main(args)


if __name__ == "__main__":
    sys.exit(main())
