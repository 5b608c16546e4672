#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""orvaldix-relay over a site's years, against a real mosquitto on a free
loopback port (the tests' parts, tests/relay/relay_parts.py):

  back     the broker stopped for OUTAGE s (default 60) while an event waits,
           then started: the time from its start to the event at a
           subscriber, three runs (MQTT_RECONNECT_MAX at its default, 30 s)
  add      `orvaldix-relay add` wall time (p50/p99 of 50) after 0, 5,000 and
           10,000 adds with the relay stopped, and the -wal's size then
  idle     the idle relay's CPU (share of one core over IDLE s, default 30)
           with 0 and 600,000 files in LOG (made once in a scratch folder
           under /dev/shm)
  busy     add -> subscriber p50/p99 over 200 events with every core busy
           (one spinning process per core), and the CPU one add costs

    bench/relay_years_bench.py [BUILD_DIR] [back|add|idle|busy ...]
    OUTAGE=60 IDLE=30 bench/relay_years_bench.py build back
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from relay_bench_parts import help_if_asked, pct, timed_add  # noqa: E402
from relay_parts import Broker, Relay, Subscriber, deadline_wait  # noqa: E402

help_if_asked(__doc__)
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build")
parts = sys.argv[2:] or ["back", "add", "idle", "busy"]
relay_bin = os.path.abspath(os.path.join(build, "tools", "relay", "orvaldix-relay"))
PASSWORD = "bench-pw"
OUTAGE = float(os.environ.get("OUTAGE", "60"))
IDLE = float(os.environ.get("IDLE", "30"))


def site_with(broker, extra=(), root=None):
    d = tempfile.mkdtemp(prefix="orvaldix-relay-years-", dir=root)
    os.makedirs(os.path.join(d, "LOG"), exist_ok=True)
    with open(os.path.join(d, "pw"), "w") as f:
        f.write(PASSWORD + "\n")
    with open(os.path.join(d, "handoff.conf"), "w") as f:
        f.write(f"MQTT_HOST=127.0.0.1\nMQTT_PORT={broker.port}\nMQTT_USER=relay\n"
                f"MQTT_PASSWORD_FILE={d}/pw\nHA_DISCOVERY=off\n" + "".join(l + "\n" for l in extra))
    return d


def arrived(sub, ident):
    return any(ident.encode() in l for l in sub.lines)


def back(broker, sites):
    figures = []
    for run in range(3):
        sub = Subscriber(broker, "reader", "reader-pw", "orvaldix/+/+/event", client_id=f"bench-{run}")
        site = site_with(broker)
        sites.append(site)
        relay = Relay(relay_bin, site)
        relay.start()
        deadline_wait(lambda: "connected" in relay.log() or relay.status().stdout.count(b"0 waiting"),
                      what="the relay's connection")
        broker.stop()
        _, _, ident = timed_add(relay, site, run)
        time.sleep(OUTAGE)  # the outage itself: what is measured comes after it
        start = time.monotonic()
        broker.start()
        deadline_wait(lambda: arrived(sub, ident), seconds=OUTAGE + 120, what="the waiting event")
        figures.append(time.monotonic() - start)
        relay.stop()
        sub.close()
    print(f"broker back after {OUTAGE:.0f} s -> first event at the subscriber: "
          + ", ".join(f"{f:.2f} s" for f in figures) + " (three runs, MQTT_RECONNECT_MAX 30)")


def adds_after(broker, sites):
    site = site_with(broker)
    sites.append(site)
    relay = Relay(relay_bin, site)
    done = 0
    for target in (0, 5000, 10000):
        while done < target:
            timed_add(relay, site, 100000 + done)
            done += 1
        times = []
        for _ in range(50):
            times.append(timed_add(relay, site, 100000 + done)[1] * 1000)
            done += 1
        wal = os.path.getsize(os.path.join(site, "relay.sqlite-wal"))
        print(f"add after {target:,} adds with the relay stopped: p50 {pct(times, 50):.1f} ms, "
              f"p99 {pct(times, 99):.1f} ms; -wal {wal / 1024:.0f} KiB")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle(broker, sites):
    root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    for count in (0, 600000):
        site = site_with(broker, root=root)
        sites.append(site)
        relay = Relay(relay_bin, site)
        timed_add(relay, site, 0)  # an outbox with its mark before the files below
        log = os.path.join(site, "LOG")
        old = time.time() - 400 * 86400
        for i in range(count):
            p = os.path.join(log, f"{0x10000000 + i:08X}.ALR")
            with open(p, "w") as f:
                f.write("8000\n")
            os.utime(p, (old, old))
        relay.start()
        deadline_wait(lambda: "reconcile" in relay.log() or count == 0 or relay.proc.poll() is not None,
                      seconds=600, what="the first look at LOG")
        time.sleep(10)  # past the start's full look
        c0, t0 = cpu_seconds(relay.proc.pid), time.monotonic()
        time.sleep(IDLE)
        share = (cpu_seconds(relay.proc.pid) - c0) / (time.monotonic() - t0) * 100
        relay.stop()
        print(f"idle relay with {count:,} files in LOG: {share:.2f} % of a core over {IDLE:.0f} s")
        shutil.rmtree(site, ignore_errors=True)


def busy(broker, sites):
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(os.cpu_count() or 2)]
    try:
        sub = Subscriber(broker, "reader", "reader-pw", "orvaldix/+/+/event")
        site = site_with(broker)
        sites.append(site)
        relay = Relay(relay_bin, site)
        relay.start()
        share, cpu, took, after = [], [], [], []
        for n in range(200):
            before = len(sub.lines)
            t0 = os.times()
            start, wall, ident = timed_add(relay, site, n)
            t1 = os.times()
            cpu.append((t1.children_user + t1.children_system - t0.children_user - t0.children_system) * 1000)
            while not any(ident.encode() in l for l in sub.lines[before:]):
                time.sleep(0.0002)
            share.append((time.monotonic() - start) * 1000)
            took.append(wall * 1000)
            after.append(share[-1] - wall * 1000)
        relay.stop()
        sub.close()
        print(f"add -> subscriber with every core busy ({len(spinners)} spinners): "
              f"p50 {pct(share, 50):.1f} ms, p99 {pct(share, 99):.1f} ms over {len(share)} events; "
              f"of it the add (a process, synced commit) p50 {pct(took, 50):.1f} / p99 {pct(took, 99):.1f} ms, "
              f"the relay's part after it p50 {pct(after, 50):.1f} / p99 {pct(after, 99):.1f} ms; "
              f"add CPU {statistics_mean(cpu):.1f} ms each")
    finally:
        for s in spinners:
            s.kill()
            s.wait()


def statistics_mean(v):
    return sum(v) / len(v) if v else 0.0


def main():
    broker = Broker({"relay": PASSWORD, "reader": "reader-pw"})
    sites = []
    try:
        for part in parts:
            {"back": back, "add": adds_after, "idle": idle, "busy": busy}[part](broker, sites)
            if not broker.proc or broker.proc.poll() is not None:
                broker.start()
    finally:
        broker.close()
        for s in sites:
            shutil.rmtree(s, ignore_errors=True)


if __name__ == "__main__":
    main()
