#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The alerting rules against the programs: every zodivev_ name an
expression of packaging/monitoring/orvaldix-alerts.yml uses is a sample
that the real host (with the real module on a pseudo-terminal) gives in
`zodivev status --prometheus`, and every orvaldix_relay_ name one that
`orvaldix-relay status --metrics` gives for a site with an event waiting.
A rule on a name that no program exports never fires: a site would wait for
an alert that cannot come.
  test_rule_names.py --source DIR --host ZODIVEV --module ORVALDIX.so --relay RELAY"""

import argparse
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

sys.dont_write_bytecode = True
ARGS = None
# The relay's up-gauge is another change's; until it is in, the rules may
# name it ahead of the relay.
NOT_YET = {"orvaldix_relay_up"}


def rule_names(prefix):
    """The metric names with `prefix` in the rules' expressions: {name: alerts}."""
    with open(os.path.join(ARGS.source, "packaging/monitoring/orvaldix-alerts.yml")) as f:
        rules = yaml.safe_load(f)
    names = {}
    for group in rules["groups"]:
        for rule in group["rules"]:
            for name in re.findall(r"\b" + prefix + r"[a-zA-Z0-9_]*", rule["expr"]):
                names.setdefault(name, []).append(rule.get("alert", rule.get("record")))
    return names


def sample_names(metrics):
    """The names of the samples of a text in Prometheus' format."""
    names = set()
    for line in metrics.splitlines():
        if line and not line.startswith("#"):
            names.add(re.match(r"[a-zA-Z_:][a-zA-Z0-9_:]*", line).group(0))
    return names


class RuleNames(unittest.TestCase):
    def scratch(self, prefix):
        d = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def host_metrics(self):
        """The real host's metrics, once its module's port is open."""
        site = self.scratch("orvaldix-rule-names-")
        os.makedirs(os.path.join(site, "LOG"))
        panel, line = pty.openpty()
        self.addCleanup(os.close, panel)
        self.addCleanup(os.close, line)
        socket = os.path.join(site, "zodivev.status")
        host = subprocess.Popen(
            [ARGS.host, "run", "--workdir", site, "--port-map", "COM2=" + os.ttyname(line),
             "--status-socket", socket, ARGS.module],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(host.wait, 60)
        self.addCleanup(host.terminate)
        sys.path.insert(0, os.path.join(ARGS.source, "tests", "handoff"))
        from receivers import deadline_wait
        got = {}

        def port_open():
            r = subprocess.run([ARGS.host, "status", "--prometheus", "--socket", socket, "--site",
                                "rules"], capture_output=True, timeout=120)
            got["metrics"] = r.stdout.decode()
            return 'zodivev_port_open{site="rules",module="ORVALDIX",port="COM2"} 1' in got["metrics"]

        deadline_wait(port_open, what="the host's port open in its metrics")
        return got["metrics"]

    def relay_metrics(self):
        """The relay's metrics for a site with one event waiting for its sink."""
        site = self.scratch("orvaldix-rule-names-relay-")
        os.makedirs(os.path.join(site, "LOG"))
        with open(os.path.join(site, "handoff.conf"), "w") as f:
            f.write("RELAY_SINKS=webhook\nWEBHOOK_URL=http://127.0.0.1:9/hook\n")
        with open(os.path.join(site, "LOG", "67000001.MSG"), "w") as f:
            f.write("Melder 1\n[Messages]\n")
        with open(os.path.join(site, "LOG", "67000001.ALR"), "w") as f:
            f.write("8000\nMelder 1\n0\n0\n0\n0\n")
        add = subprocess.run([ARGS.relay, "add", "--site", site, "--", "ORVALDIX", "8000",
                              "./LOG/67000001.MSG", "67000001"], capture_output=True, timeout=120)
        self.assertEqual(add.returncode, 0, add.stderr.decode(errors="replace"))
        r = subprocess.run([ARGS.relay, "status", "--site", site, "--metrics"],
                           capture_output=True, timeout=120)
        return r.stdout.decode()

    def check(self, prefix, metrics, leave_out=()):
        exported = sample_names(metrics)
        names = rule_names(prefix)
        self.assertTrue(names, f"no {prefix} name in the rules: the check checks nothing")
        for name, alerts in sorted(names.items()):
            if name in leave_out:
                continue
            with self.subTest(name=name, alerts=alerts):
                self.assertIn(name, exported, f"{alerts} use {name}; the program gives\n{metrics}")

    def test_the_hosts_names(self):
        self.check("zodivev_", self.host_metrics())

    def test_the_relays_names(self):
        if not ARGS.relay:
            self.skipTest("the relay is not built (ORVALDIX_RELAY=OFF)")
        self.check("orvaldix_relay_", self.relay_metrics(), NOT_YET)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--relay", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
