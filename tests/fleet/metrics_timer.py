# SPDX-License-Identifier: Apache-2.0
"""The package's metrics timer for two instances and more on one machine:
the ExecStart of packaging/zodivev-metrics@.service as systemd runs it (%i
the instance, $$ a dollar), the folders moved into a scratch folder, for
two real hosts (the real module, its port waiting for a device) and an
instance whose host is down; their files in one textfile folder, read by
Debian's node-exporter. Each instance's series are there, apart by their
site, and the collector reports no error: without the label the second
file's series would be dropped, with node_textfile_scrape_error still 0."""

import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile

from receivers import deadline_wait, die_with_the_test, tool  # noqa: E402

MINUTES = 60.0


def exec_start(source, instance, host, root):
    """The unit's command line for `instance`, with its paths under `root`."""
    with open(os.path.join(source, "packaging", "zodivev-metrics@.service")) as f:
        line = next(l for l in f if l.startswith("ExecStart="))[len("ExecStart="):].strip()
    line = line.replace("%i", instance).replace("$$", "$")
    line = line.replace("/usr/bin/zodivev", host)
    line = line.replace("/run/zodivev/", os.path.join(root, "run") + "/")
    line = line.replace("/var/lib/zodivev-metrics/", os.path.join(root, "textfiles") + "/")
    return shlex.split(line)


def sanitized(text):
    return re.sub(r"[^A-Za-z0-9_-]", "_", text)


def end_process(p):
    """SIGTERM, then SIGKILL if it has not ended within a minute; reaped."""
    if p.poll() is not None:
        return
    p.terminate()
    try:
        p.wait(60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def main(args):
    for t in ("prometheus-node-exporter",):
        if shutil.which(t) is None:
            print(f"SKIPPED: {t} is not installed (./run installs it)")
            return 77
    from test_fleet import Monitoring  # the same node-exporter as the fleet's
    root = tempfile.mkdtemp(prefix="orvaldix-metrics-timer-")
    hosts, failures = [], []
    monitoring = None
    me = sanitized(socket.gethostname())
    try:
        os.makedirs(os.path.join(root, "textfiles"))
        # Two instances with a host, as zodivev@.service runs them: the
        # working folder /var/lib/zodivev/<instance>, the socket in
        # /run/zodivev/<instance>. "down" has none.
        for instance in ("main", "hall"):
            work = os.path.join(root, "lib", instance)
            run = os.path.join(root, "run", instance)
            os.makedirs(work)
            os.makedirs(run)
            shutil.copy(args.module, os.path.join(work, "ORVALDIX.so"))
            out = open(os.path.join(root, f"host-{instance}.log"), "wb")
            hosts.append(subprocess.Popen(
                [args.host, "run", "--workdir", work, "--run-dir", run, "--port-map",
                 "COM2=" + os.path.join(root, "no-such-device"), os.path.join(work, "ORVALDIX.so")],
                stdout=out, stderr=out, stdin=subprocess.DEVNULL, cwd=work,
                preexec_fn=die_with_the_test))
            out.close()
        for instance in ("main", "hall"):
            sock = os.path.join(root, "run", instance, "zodivev.status")
            deadline_wait(lambda: os.path.exists(sock), 2 * MINUTES, f"the socket of {instance}")
        monitoring = Monitoring(os.path.join(root, "monitoring"), prometheus=False,
                                textfiles=os.path.join(root, "textfiles"))
        # "hall" names its site as its relay's SITE= does (a drop-in).
        for instance, env in (("main", {}), ("hall", {"ZODIVEV_METRICS_SITE": "hall-7"}),
                              ("down", {})):
            res = subprocess.run(exec_start(args.source, instance, args.host, root),
                                 capture_output=True, stdin=subprocess.DEVNULL, timeout=120,
                                 env={**os.environ, **env})
            path = os.path.join(root, "textfiles", f"{instance}.prom")
            if not os.path.exists(path):
                failures.append(f"{instance}: no {path}: {res.stderr.decode(errors='replace')}")
        text = monitoring.exporter_text()
        for sample in (f'zodivev_up{{site="{me}-main"}} 1', 'zodivev_up{site="hall-7"} 1',
                       f'zodivev_up{{site="{me}-down"}} 0',
                       f'zodivev_port_state{{module="ORVALDIX",port="COM2",site="{me}-main",'
                       'state="waiting"} 1',
                       'zodivev_port_state{module="ORVALDIX",port="COM2",site="hall-7",'
                       'state="waiting"} 1',
                       "node_textfile_scrape_error 0"):
            if sample + "\n" not in text:
                failures.append(f"node-exporter does not show {sample}")
        if failures:
            print(text)
    finally:
        for p in hosts:
            end_process(p)
        if monitoring:
            monitoring.stop()
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAILED: " + f)
    print(f"{1 if failures else 0} failed, {0 if failures else 1} passed")
    return 1 if failures else 0
