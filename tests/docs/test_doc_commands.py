#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The command blocks of the user's pages (README.md, docs/*.md), run word for
word in a scratch place.

Every code block of a page carries a marker on the non-blank line before it:

    <!-- doc-test: run NAME -->       commands this test runs (NAME: a runner below)
    <!-- doc-test: output NAME -->    what runner NAME's commands print; it checks them
    <!-- doc-test: skip REASON -->    commands that cannot run here, and why
    <!-- doc-test: text WHAT -->      no commands: an output example, a file, a synopsis

so a new block without one fails. The commands run in an interactive bash on a
pseudo-terminal, as a user types them: `&` makes a job, `kill %3` takes it
away, Ctrl-C stops the foreground program. Each shell has a mount namespace of
its own whose /tmp (and, for the service's paths, /run) is a scratch folder, so
the pages' fixed paths (/tmp/site, /tmp/relay-site) are the test's alone and
start empty; what a shell started is found by that namespace and ended by pid.

usage: test_doc_commands.py --source DIR --build DIR [unittest options]
"""

import argparse
import fcntl
import glob
import json
import os
import pty
import re
import socket
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "handoff"))
from receivers import deadline_wait  # noqa: E402

ARGS = None
MARKER = re.compile(r"^<!-- doc-test: (run|output|skip|text) (.+?) -->$")
STATUS = re.compile(r"^@@doc-test (\d+) exit (\d+)@@$")
# Bounds of a failure only: the build of the README takes minutes on a busy machine.
BUILD_SECONDS = 3600
WAIT_SECONDS = 300


# --- the pages' blocks ------------------------------------------------------


# The README's example names its machine gw01; the relay's default site is
# the host's name and the site folder's, bytes outside [A-Za-z0-9_-] as _.
PAGE_SITE = "gw01-relay-site"
SITE = re.sub(r"[^A-Za-z0-9_-]", "_", socket.gethostname()) + "-relay-site"
TOPICS = f"orvaldix/{SITE}/ORVALDIX"

class Block:
    def __init__(self, page, line, text, marker):
        self.page, self.line, self.text, self.marker = page, line, text, marker

    def where(self):
        return f"{self.page}:{self.line}"


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def page_paths(source):
    return [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))


def read_blocks(path, source):
    """Each fenced block and each indented block after a blank line, with the
    marker on the non-blank line before it (None when there is none)."""
    lines = read_text(path).split("\n")
    page = os.path.relpath(path, source)
    blocks, i = [], 0

    def marker_before(n):
        k = n - 1
        while k >= 0 and not lines[k].strip():
            k -= 1
        return MARKER.match(lines[k].strip()) if k >= 0 else None

    while i < len(lines):
        fence = re.match(r"^(```+|~~~+)", lines[i])
        if fence:
            start, body = i, []
            i += 1
            while i < len(lines) and not lines[i].startswith(fence.group(1)):
                body.append(lines[i])
                i += 1
            blocks.append(Block(page, start + 1, "\n".join(body), marker_before(start)))
            i += 1
        elif lines[i].startswith("    ") and lines[i].strip() and (i == 0 or not lines[i - 1].strip()):
            start, body = i, []
            while i < len(lines) and (lines[i].startswith("    ") or (
                    not lines[i].strip() and i + 1 < len(lines) and lines[i + 1].startswith("    "))):
                body.append(lines[i][4:])
                i += 1
            blocks.append(Block(page, start + 1, "\n".join(body), marker_before(start)))
        else:
            i += 1
    return blocks


def all_blocks():
    return [b for path in page_paths(ARGS.source) for b in read_blocks(path, ARGS.source)]


def the_block(verb, name):
    found = [b for b in all_blocks() if b.marker and b.marker.groups() == (verb, name)]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} blocks are marked 'doc-test: {verb} {name}' (one expected)")
    return found[0]


def commands(text):
    """The block's text cut into whole commands (a line ending in a backslash
    or an open quote goes on), as bash would read them."""
    out, acc = [], []
    for line in text.split("\n"):
        if not acc and not line.strip():
            continue
        acc.append(line)
        joined = "\n".join(acc)
        if line.endswith("\\"):
            continue
        if subprocess.run(["bash", "-n", "-c", joined], capture_output=True).returncode == 0:
            out.append(joined)
            acc = []
    if acc:
        raise AssertionError(f"a command does not end: {acc!r}")
    return out


def is_comment(command):
    return all(not line.strip() or line.lstrip().startswith("#") for line in command.split("\n"))


# --- a shell on a pseudo-terminal in a mount namespace of its own ----------

def mount_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/mnt")
    except OSError:
        return None


def pids_in(namespace):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and mount_namespace(entry) == namespace:
            found.append(int(entry))
    return found


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Shell:
    """bash -i on a pseudo-terminal; `setup` (sh, as root) runs first in the
    new mount namespace, then bash starts in `cwd`."""

    def __init__(self, setup, cwd, path_front, log_name):
        self.log = open(os.path.join(ARGS.scratch, log_name), "w", encoding="utf-8")
        self.lines, self.partial, self.cond = [], "", threading.Condition()
        self.count = 0
        master, slave = pty.openpty()
        self.master = master
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVALDIX_", "MAKEFLAGS"))}
        env.update(PS1="", PS2="", TERM="dumb", PATH=path_front + ":" + env.get("PATH", "/usr/bin:/bin"))
        script = f"{setup}\ncd {cwd} || exit 1\nexec setsid --ctty bash --norc --noprofile --noediting -i"
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                     stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
        os.close(slave)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.run("stty -echo noflsh")
        self.namespace = mount_namespace(self.proc.pid)
        if self.namespace == mount_namespace(os.getpid()):
            raise AssertionError("the shell has no mount namespace of its own")

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            if not data:
                break
            text = data.decode("utf-8", "replace").replace("\r", "")
            self.log.write(text)
            self.log.flush()
            with self.cond:
                parts = (self.partial + text).split("\n")
                self.partial = parts.pop()
                self.lines.extend(parts)
                self.cond.notify_all()

    def output(self, since=0):
        with self.cond:
            return list(self.lines[since:])

    def mark(self):
        with self.cond:
            return len(self.lines)

    def type(self, text):
        os.write(self.master, text.encode("utf-8"))

    def send(self, command):
        """Types the command, then a line that reports its exit code; returns
        the number of that report."""
        self.count += 1
        self.type(command + "\n")
        if not is_comment(command):
            self.type(f'echo "@@doc-test {self.count} exit $?@@"\n')
        return self.count

    def wait_line(self, pattern, since=0, seconds=WAIT_SECONDS, what=None):
        regex = re.compile(pattern)
        found = []

        def seen():
            for line in self.output(since):
                m = regex.search(line)
                if m:
                    found.append(m)
                    return True
            return self.proc.poll() is not None

        deadline_wait(seen, seconds, what or f"a line matching {pattern!r} in the shell's output")
        if not found:
            raise AssertionError(f"the shell ended (exit {self.proc.returncode}) before {pattern!r} came")
        return found[0]

    def exit_code(self, number, since=0, seconds=WAIT_SECONDS):
        m = self.wait_line(rf"^@@doc-test {number} exit (\d+)@@$", since, seconds,
                           f"the exit code of command {number}")
        return int(m.group(1))

    def run(self, command, seconds=WAIT_SECONDS):
        """(exit code, the lines printed meanwhile, background jobs' among them)."""
        since = self.mark()
        code = self.exit_code(self.send(command), since, seconds)
        return code, [l for l in self.output(since) if not STATUS.match(l)]

    def close(self):
        """Ends every process of the namespace, by pid: TERM, then KILL for
        what is left once the TERM has had its chance."""
        if self.namespace:
            survivors = [p for p in pids_in(self.namespace) if p != self.proc.pid]
            for pid in survivors:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                deadline_wait(lambda: all(gone(p) for p in survivors), 60, "the shell's processes to end")
            except AssertionError:
                for pid in survivors:
                    if not gone(pid):
                        os.kill(pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if self.namespace:
            deadline_wait(lambda: all(gone(p) for p in pids_in(self.namespace)), 60,
                          "every process of the shell's namespace to end")
        os.close(self.master)
        self.reader.join()
        self.log.close()


def namespace_refused():
    """Why no shell of its own can be had here, or None."""
    if os.geteuid() != 0:
        return "not root: the pages run these as root, and the test gives them a mount namespace of their own"
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no mount namespace can be made here ({probe.stderr.strip()}): the pages' /tmp paths would be the machine's"
    return None


def no_services_folder():
    """A PATH folder whose systemctl refuses: the pages' `systemctl start ...
    || ...` then takes its other way, and no service of this machine is
    started or stopped by a test."""
    folder = os.path.join(ARGS.scratch, "no-services")
    os.makedirs(folder, exist_ok=True)
    shim = os.path.join(folder, "systemctl")
    with open(shim, "w") as f:
        f.write("#!/bin/sh\necho 'systemctl: the documentation test starts no services' >&2\nexit 1\n")
    os.chmod(shim, 0o755)
    return folder


# --- the README's ten commands ---------------------------------------------

def port_listened(port):
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = read_text(table).split("\n")[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 3 and fields[3] == "0A" and fields[1].endswith(f":{port:04X}"):
                return True
    return False


def copy_tree(source, target):
    """The checkout as a user has it: tracked and untracked files, without
    build folders or anything ignored."""
    listing = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], capture_output=True)
    if listing.returncode != 0:
        shutil.copytree(source, target, symlinks=True,
                        ignore=shutil.ignore_patterns("build*", ".git"))
        return
    for name in sorted(set(listing.stdout.decode().split("\0")) - {""}):
        src, dst = os.path.join(source, name), os.path.join(target, name)
        if not os.path.lexists(src) or os.path.isdir(src) and not os.path.islink(src):
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
        else:
            shutil.copy2(src, dst)


def payload_matches(example, actual):
    """The page's payload against the one that came: `...` shortens, a JSON
    object must have the page's keys in the page's order and its values,
    but for those of this one event (its name, path, time, id)."""
    if "..." in example:
        return actual.startswith(example.split("...")[0])
    if example.startswith("{"):
        want, got = json.loads(example), json.loads(actual)
        if list(want) != list(got):
            return False
        own = {"name", "path", "time", "id"}
        return all(want[k] == got[k] for k in want if k not in own)
    return example == actual


class ReadmeTenCommands(unittest.TestCase):
    def setUp(self):
        if namespace_refused():
            self.skipTest(namespace_refused())
        # One run of this test on the machine at a time: the page's broker is
        # on the default port.
        self.lock = open(os.path.join(tempfile.gettempdir(), "orvaldix-doc-test-1883.lock"), "w")

        def locked():
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False

        deadline_wait(locked, 1800, "another run of the README's commands to end")
        self.addCleanup(self.lock.close)
        if port_listened(1883):
            self.skipTest("port 1883 is taken on this machine: the page's broker needs it")

    def test_from_serial_to_mqtt(self):
        self.block = the_block("run", "readme-ten-commands")
        view = os.path.join(ARGS.scratch, "readme-tmp")
        copy_tree(ARGS.source, os.path.join(view, "orvaldix"))
        os.chmod(view, 0o1777)  # as /tmp is: apt's own user writes there
        self.shell = Shell(f"mount --bind {view} /tmp || exit 1", "/tmp/orvaldix", no_services_folder(),
                           "readme-shell.log")
        self.addCleanup(self.shell.close)
        self.site = os.path.join(view, "relay-site")
        for command in commands(self.block.text):
            code, out = self.shell.run(command, BUILD_SECONDS)
            # The status tells how the relay fares at that moment: 1 while
            # its sink still connects or the event waits (the page says so).
            ok = (0, 1) if command.startswith("orvaldix-relay status") else (0,)
            self.assertIn(code, ok, f"{self.block.where()}: `{command}` ended with {code}:\n"
                          + "\n".join(out[-30:]))
        self.subscriber_sees_the_page()
        self.relay_status_says_none_waiting()
        self.relay_bat_test_asks_the_relay()
        self.link_on_and_every_hand_off_started()
        self.jobs_end_as_the_page_says()

    def subscriber_sees_the_page(self):
        shell = self.shell
        for line in the_block("output", "readme-ten-commands").text.split("\n"):
            # The page's machine is gw01; the site here is this machine's.
            topic, payload = line.replace(PAGE_SITE, SITE).split(" ", 1)
            with self.subTest(topic=topic):
                def arrived():
                    return any(l.startswith(topic + " ") and payload_matches(payload, l.split(" ", 1)[1])
                               for l in shell.output())
                deadline_wait(arrived, WAIT_SECONDS, f"`{line}` at the subscriber")
        event = next(json.loads(l.split(" ", 1)[1]) for l in shell.output()
                     if l.startswith(f"{TOPICS}/event "))
        self.assertEqual(event["id"], f"{SITE}/ORVALDIX-{event['name']}")
        self.assertTrue(os.path.exists(os.path.join(self.site, "LOG", event["name"] + ".MSG")))

    def relay_status_says_none_waiting(self):
        status = [c for c in commands(self.block.text) if c.startswith("orvaldix-relay status")][0]
        said = []

        def all_well():
            code, out = self.shell.run(status)
            said[:] = out
            return code == 0 and any(re.search(r"\bmqtt\b.*\b0 waiting\b", l) for l in out)
        deadline_wait(all_well, WAIT_SECONDS, "orvaldix-relay status, once the event arrived: "
                      "exit 0 and 0 waiting (last said: " + " / ".join(said) + ")")

    def relay_bat_test_asks_the_relay(self):
        """The recipes page: RECIPE --test tries the way without an event;
        for relay.BAT that is the relay's status, its verdict passed on."""
        shell = self.shell
        since = shell.mark()
        code, out = shell.run("(cd /tmp/relay-site && ./ORVALDIX.BAT --test)")
        self.assertEqual(code, 0, "\n".join(out))
        self.assertTrue(any(re.search(r"ORVALDIX\.BAT: .*orvaldix-relay status", l) for l in out), out)
        self.assertTrue(any(re.search(r"\bmqtt\b.*\b0 waiting\b", l) for l in out), out)
        self.assertFalse(any(l.startswith(f"{TOPICS}/event ") for l in shell.output(since)))
        code, out = shell.run("(cd /tmp/orvaldix && /tmp/relay-site/ORVALDIX.BAT --test)")
        self.assertEqual(code, 2, "a folder without an outbox:\n" + "\n".join(out))
        self.assertTrue(any("no outbox at ./relay.sqlite" in l for l in out), out)

    def link_on_and_every_hand_off_started(self):
        # panel-sim keeps polling: the link stays ON while the panel is there
        # (an OFF may come first, while the relay has not heard the host yet).
        links = [l for l in self.shell.output() if l.startswith(f"{TOPICS}/link ")]
        self.assertEqual(links[-1:], [f"{TOPICS}/link ON"], "the link with the panel there")
        starts = [l for l in self.shell.output() if "warning: cannot start" in l]
        self.assertEqual(starts, [], "the host could not start a hand-off")

    def jobs_end_as_the_page_says(self):
        """The prose: `kill %3` takes the panel away and the link goes OFF;
        `kill %1 %2 %3 %4` ends the rest (the broker of `mosquitto -d` is no
        job: the cleanup ends it)."""
        shell = self.shell
        since = shell.mark()
        pids = [int(p) for p in shell.run("jobs -p")[1] if p.strip().isdigit()]
        self.assertEqual(len(pids), 4, "the block leaves four jobs")
        shell.run("kill %3")
        shell.wait_line("^" + re.escape(f"{TOPICS}/link OFF") + "$", since, what="the link OFF once the panel is gone")
        shell.run("kill %1 %2 %3 %4")
        deadline_wait(lambda: all(gone(p) for p in pids), WAIT_SECONDS, "the four jobs to end")


# --- Trying it by hand, decode, status and --realtime against a scratch site --

class ScratchSite(unittest.TestCase):
    """commissioning.md's "Trying it by hand", its decode example, then
    operating.md's `zodivev status` and `--realtime` examples on that site:
    one shell in the checkout's place (`build` is this build), with the
    programs on PATH as the package would put them."""

    def setUp(self):
        if namespace_refused():
            self.skipTest(namespace_refused())
        view = os.path.join(ARGS.scratch, "site-tmp")
        os.makedirs(os.path.join(view, "checkout", "build"))
        os.chmod(view, 0o1777)
        build = os.path.abspath(ARGS.build)
        setup = (f"mount --bind {build} {view}/checkout/build && mount --rbind {view} /tmp && "
                 "mount -t tmpfs tmpfs /run || exit 1")
        programs = ":".join(f"/tmp/checkout/build/{d}" for d in
                            ("host", "tools/orvaldix", "tools/panel-sim", "tools/relay"))
        self.shell = Shell(setup, "/tmp/checkout", no_services_folder() + ":" + programs, "site-shell.log")
        self.addCleanup(self.shell.close)
        self.view = view

    def by_hand(self):
        shell, block = self.shell, the_block("run", "commissioning-by-hand")
        *before, host = commands(block.text)
        for command in before:
            code, out = shell.run(command)
            self.assertEqual(code, 0, f"{block.where()}: `{command}`:\n" + "\n".join(out))
        since = shell.mark()
        number = shell.send(host)
        shell.wait_line(r"ORVALDIX: Waiting for incoming data", since, what="the host to start its module")
        self.assertTrue(os.path.isfile(os.path.join(self.view, "site", "ORVALDIX.INI")),
                        "the first start writes ORVALDIX.INI")
        shell.type("\x03")  # Ctrl-C
        self.assertEqual(shell.exit_code(number, since), 0, "zodivev run after Ctrl-C")

    def decode(self):
        block = the_block("run", "commissioning-decode")
        command, said = [c for c in commands(block.text)]
        code, out = self.shell.run(command)
        self.assertEqual(code, 0, "\n".join(out))
        # The page's comment says what comes: "Label: value / ... / Display: DATE TIME  TEXT".
        for part in said.lstrip("# ").split(" / "):
            if part == "...":
                continue
            label, value = part.split(": ", 1)
            if label == "Display":
                value = value.split("  ", 1)[1]
                self.assertTrue(any(l.startswith("Display: ") and l.endswith(value) for l in out), out)
            else:
                self.assertIn(f"{label}: {value}", out)

    def status(self):
        shell, block = self.shell, the_block("run", "operating-status")
        command, header, row = block.text.split("\n")
        # The service's host, started by hand with the service's run folder.
        shell.run("mkdir -p /run/zodivev/main")
        since = shell.mark()
        code, _ = shell.run("build/host/zodivev run --run-dir /run/zodivev/main --workdir /tmp/site "
                            "--port-map COM2=/tmp/panel /tmp/site/ORVALDIX.so &")
        self.assertEqual(code, 0)
        shell.wait_line(r"ORVALDIX: Waiting for incoming data", since, what="the host to start its module")
        got = []

        def polling():
            code, out = shell.run(command)
            got[:] = [code, out]
            return code == 0
        deadline_wait(polling, WAIT_SECONDS, "zodivev status to say the panel polls (exit 0)")
        out = got[1]
        self.assertIn(header.split(), [l.split() for l in out], "the table's head as on the page")
        cells = row.split()
        self.assertTrue(any(l.split()[:3] == cells[:3] and "polling" in l.split() for l in out if l.strip()), out)
        self.assertIn(shell.run("kill $! && wait $!")[0], (0, 128 + signal.SIGTERM), "the host on SIGTERM")

    def realtime(self):
        shell, block = self.shell, the_block("run", "operating-realtime")
        host, said = commands(block.text)[0], block.text.split("\n", 1)[1]
        since = shell.mark()
        number = shell.send(host)
        first = said.split("\n")[0].lstrip("# ").rstrip()
        # Granted (as the page shows) or refused in one line, as its list says.
        m = shell.wait_line(rf"({re.escape(first)}|warning: --realtime=10 refused: )", since,
                            what="the host's line on real-time priority")
        shell.wait_line(r"ORVALDIX: Waiting for incoming data", since, what="the host to start its module")
        shell.type("\x03")
        self.assertEqual(shell.exit_code(number, since), 0, "zodivev run --realtime after Ctrl-C")
        print(f"--realtime here: {m.group(1)}", file=sys.stderr)

    def test_site_commands(self):
        for step in (self.by_hand, self.decode, self.status, self.realtime):
            with self.subTest(step=step.__name__):
                step()
        # panel-sim, the first block's job, ends on kill.
        self.shell.run("kill %1; wait %1")
        self.assertEqual([l for l in self.shell.run("jobs -p")[1] if l.strip()], [], "jobs left")


# --- the markers ------------------------------------------------------------

RUNNERS = {
    "readme-ten-commands": ReadmeTenCommands,
    "commissioning-by-hand": ScratchSite,
    "commissioning-decode": ScratchSite,
    "operating-status": ScratchSite,
    "operating-realtime": ScratchSite,
}
OUTPUTS = {"readme-ten-commands"}


class Markers(unittest.TestCase):
    def test_every_block_is_run_skipped_or_no_commands(self):
        seen = {}
        for block in all_blocks():
            with self.subTest(block=block.where()):
                self.assertIsNotNone(block.marker, f"{block.where()}: a block without a doc-test marker "
                                     "(run NAME, output NAME, skip REASON or text WHAT) before it:\n" + block.text)
                verb, arg = block.marker.groups()
                if verb == "run":
                    self.assertIn(arg, RUNNERS, f"{block.where()}: no runner '{arg}' in {__file__}")
                elif verb == "output":
                    self.assertIn(arg, OUTPUTS, f"{block.where()}: no runner checks output '{arg}'")
                else:
                    self.assertGreaterEqual(len(arg.split()), 3, f"{block.where()}: say why ({verb} {arg})")
                seen.setdefault((verb, arg), []).append(block.where())
        for name in RUNNERS:
            self.assertEqual(len(seen.get(("run", name), [])), 1, f"blocks marked 'run {name}'")
        for name in OUTPUTS:
            self.assertEqual(len(seen.get(("output", name), [])), 1, f"blocks marked 'output {name}'")

    def test_commands_need_no_sudo(self):
        """A minimal Debian has no sudo: the pages say "as root" and use
        runuser for the service's user and an editor for editing."""
        for block in all_blocks():
            if block.marker and block.marker.group(1) in ("run", "skip"):
                with self.subTest(block=block.where()):
                    self.assertNotRegex(block.text, r"\bsudo(edit)?\b")

    def test_markers_stand_before_blocks(self):
        starts = {(b.page, b.line) for b in all_blocks()}
        for path in page_paths(ARGS.source):
            page = os.path.relpath(path, ARGS.source)
            lines = read_text(path).split("\n")
            for n, line in enumerate(lines):
                if MARKER.match(line.strip()) or line.strip().startswith("<!-- doc-test"):
                    k = n + 1
                    while k < len(lines) and not lines[k].strip():
                        k += 1
                    with self.subTest(marker=f"{page}:{n + 1}"):
                        self.assertTrue(MARKER.match(line.strip()), f"a malformed marker: {line}")
                        self.assertIn((page, k + 1), starts, "a marker with no block after it")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder (the shells' logs)")
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    ARGS.scratch = tempfile.mkdtemp(prefix="orvaldix-docs-")
    print(f"scratch folder: {ARGS.scratch}", file=sys.stderr)
    # CTest's time-out sends SIGTERM: the cleanups still end what the shells started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    finally:
        if not ARGS.keep:
            shutil.rmtree(ARGS.scratch)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
