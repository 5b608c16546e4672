#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""orvaldix-relay's figures against a real mosquitto broker on a free
loopback port (the tests' parts, tests/relay/relay_parts.py):

  add         the wall time of `orvaldix-relay add` (a process, as relay.BAT
              starts it), p50/p99 over ADDS calls
  share       from the start of that add to the message at a subscriber:
              the relay's share of the way beyond the host's ACK, p50/p99
  burst       1,000 events stored while the relay is stopped, then the time
              from its start until the subscriber has all of them
  backlog     add p50/p99 with 100,000 rows waiting (the broker away), and
              the relay's resident memory with 0 and with 100,000 waiting

    bench/relay_bench.py [BUILD_DIR] [ADDS]
"""
import os
import shutil
import sqlite3
import statistics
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
adds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
relay_bin = os.path.abspath(os.path.join(build, "tools", "relay", "orvaldix-relay"))
PASSWORD = "bench-pw"


def site_with(broker, extra=()):
    d = tempfile.mkdtemp(prefix="orvaldix-relay-bench-")
    os.makedirs(os.path.join(d, "LOG"))
    with open(os.path.join(d, "pw"), "w") as f:
        f.write(PASSWORD + "\n")
    with open(os.path.join(d, "handoff.conf"), "w") as f:
        f.write(f"MQTT_HOST=127.0.0.1\nMQTT_PORT={broker.port}\nMQTT_USER=relay\n"
                f"MQTT_PASSWORD_FILE={d}/pw\nMQTT_RECONNECT_MAX=1\nHA_DISCOVERY=off\n"
                + "".join(l + "\n" for l in extra))
    return d


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    broker = Broker({"relay": PASSWORD, "reader": "reader-pw"})
    sites = []
    try:
        # ---- add and share -------------------------------------------------------
        sub = Subscriber(broker, "reader", "reader-pw", "orvaldix/+/+/event")
        site = site_with(broker)
        sites.append(site)
        relay = Relay(relay_bin, site)
        relay.start()
        starts, add_times = {}, []
        for n in range(adds):
            start, took, ident = timed_add(relay, site, n)
            starts[ident] = start
            add_times.append(took * 1000)
            # One at a time: each message's way is its own, not a queue's.
            deadline_wait(lambda: len(sub.lines) and any(ident.encode() in l for l in sub.lines[-3:]),
                          what="the message")
        arrived = {}
        # The subscriber's lines carry no time: the share is taken from a
        # second round in which the arrival is polled tightly.
        share = []
        for n in range(adds, adds + min(adds, 200)):
            before = len(sub.lines)
            start, took, ident = timed_add(relay, site, n)
            while not any(ident.encode() in l for l in sub.lines[before:]):
                time.sleep(0.0002)
            share.append((time.monotonic() - start) * 1000)
        relay.stop()
        sub.close()
        print(f"add: p50 {pct(add_times, 50):.1f} ms, p99 {pct(add_times, 99):.1f} ms "
              f"over {len(add_times)} calls (a process each, synced commit)")
        print(f"add to subscriber (the relay's share beyond the ACK): p50 {pct(share, 50):.1f} ms, "
              f"p99 {pct(share, 99):.1f} ms over {len(share)} events")

        # ---- burst -------------------------------------------------------------
        sub = Subscriber(broker, "reader", "reader-pw", "orvaldix/+/+/event")
        site = site_with(broker)
        sites.append(site)
        relay = Relay(relay_bin, site)
        for n in range(1000):
            timed_add(relay, site, n)
        start = time.monotonic()
        relay.start(wait=False)
        deadline_wait(lambda: len(sub.messages()) >= 1000, seconds=600, what="the burst")
        drained = time.monotonic() - start
        relay.stop()
        sub.close()
        print(f"burst: 1,000 events drained in {drained:.2f} s from the relay's start "
              f"({1000 / drained:.0f} events/s, QoS 1, 20 in flight)")

        # ---- backlog -----------------------------------------------------------
        site = site_with(broker)
        sites.append(site)
        relay = Relay(relay_bin, site)
        timed_add(relay, site, 0)
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"))
        row = db.execute("SELECT json FROM events").fetchone()[0]
        now = int(time.time())
        db.executemany("INSERT INTO events(module, name, kind, added, json, identity, event_id)"
                       " VALUES(?,?,?,?,?,?,?)",
                       (("ORVALDIX", f"{0x69000000 + i:08X}", "event", now, row, str(i),
                         f"ORVALDIX-{0x69000000 + i:08X}") for i in range(100000)))
        db.commit()
        db.close()
        broker.stop()  # nothing drains: every row waits
        relay.start()
        deadline_wait(lambda: "cannot reach" in relay.log(), what="the relay seeing no broker")
        rss_start = rss_kib(relay.proc.pid)
        times = [timed_add(relay, site, n)[1] * 1000 for n in range(1, adds + 1)]
        rss_end = rss_kib(relay.proc.pid)
        status = relay.status().stdout.decode().strip().splitlines()
        relay.stop()
        print(f"backlog: add with 100,000 rows waiting: p50 {pct(times, 50):.1f} ms, "
              f"p99 {pct(times, 99):.1f} ms; relay RSS {rss_start} KiB at its start, "
              f"{rss_end} KiB after {adds} more adds; status: {status[-1] if status else '?'}")
        broker.start()
    finally:
        broker.close()
        for s in sites:
            shutil.rmtree(s, ignore_errors=True)


if __name__ == "__main__":
    main()
