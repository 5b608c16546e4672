#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The floor under relay_bench.py's `share`, taken the same way on the same
machine and load: what no relay can go below.

  process     the wall time of a process that does nothing (/bin/true),
              started as relay_bench starts `add`
  mqtt        a bare mosquitto_pub (a process, its connect, one QoS 1
              message) to the message at a subscriber, as relay_bench's
              share is taken: a process and the broker's way, without an
              outbox or its synced commit

The two alternate, event by event, so that both see the same load.

    bench/relay_floor.py [EVENTS]
"""
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from relay_bench_parts import help_if_asked, pct  # noqa: E402
from relay_parts import Broker, Subscriber  # noqa: E402

help_if_asked(__doc__)
events = int(sys.argv[1]) if len(sys.argv) > 1 else 200


def timed(argv):
    start = time.monotonic()
    r = subprocess.run(argv, capture_output=True)
    if r.returncode != 0:
        raise SystemExit(f"{argv[0]}: {r.stderr.decode()}")
    return start, (time.monotonic() - start) * 1000


def main():
    broker = Broker({"relay": "bench-pw", "reader": "reader-pw"})
    sub = Subscriber(broker, "reader", "reader-pw", "orvaldix/+/+/event")
    process, mqtt = [], []
    try:
        for n in range(events):
            process.append(timed(["/bin/true"])[1])
            before = len(sub.lines)
            ident = f"floor-{n}"
            start, _ = timed(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-u",
                              "relay", "-P", "bench-pw", "-q", "1", "-t", "orvaldix/floor/M/event",
                              "-m", ident])
            while not any(ident.encode() in l for l in sub.lines[before:]):
                time.sleep(0.0002)
            mqtt.append((time.monotonic() - start) * 1000)
    finally:
        sub.close()
        broker.close()
    print(f"process (/bin/true): p50 {pct(process, 50):.1f} ms, p99 {pct(process, 99):.1f} ms; "
          f"mosquitto_pub to subscriber: p50 {pct(mqtt, 50):.1f} ms, p99 {pct(mqtt, 99):.1f} ms "
          f"over {events} each")


if __name__ == "__main__":
    main()
