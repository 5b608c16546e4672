# SPDX-License-Identifier: Apache-2.0
"""What the relay's benchmarks share: a percentile, an event's .MSG file
in a site's LOG, and a timed `orvaldix-relay add` of it, as relay.BAT runs
it; and their start: the relay tests' parts on the path, and --help.
Each benchmark puts this folder on the path and imports this first."""

import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "relay"))


def help_if_asked(doc):
    """Prints the benchmark's doc string and ends on -h or --help."""
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(doc.strip())
        sys.exit(0)


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def event(site, n):
    name = f"{0x68000000 + n:08X}"
    with open(os.path.join(site, "LOG", name + ".MSG"), "wb") as f:
        f.write(f"Melder {n} Halle 3 OG Nord\n[Messages]\nMsg1=Melder {n}\n".encode())
    return name


def timed_add(relay, site, n):
    """(its start on the monotonic clock, its wall time, the event's id
    without the site, which a subscriber's payload holds)."""
    name = event(site, n)
    start = time.monotonic()
    r = relay.add("ORVALDIX", "8000", f"./LOG/{name}.MSG", name)
    took = time.monotonic() - start
    if r.returncode != 0:
        raise SystemExit(r.stderr.decode())
    return start, took, f"ORVALDIX-{name}"
