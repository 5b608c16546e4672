#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""orvaldix-relay against real parts (relay_parts.py): the outbox in scratch
sites, a mosquitto broker stopped and started again, HTTP(S) receivers,
the host's status socket as a small server speaking its contract, and, in
the host group, the real host with the real module and panel-sim.

    test_relay.py GROUP --source DIR --relay BIN [--host ZODIVEV --module SO --panel-sim SIM]
    GROUP: outbox | mqtt | webhook | host | seen

Exit 77 (skipped) when what a group needs is missing; every wait is for a
condition with a bound of minutes.
"""

import argparse
import base64
import ctypes
import datetime
import fcntl
import hashlib
import hmac
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_parts import (Broker, Mqtt311Only, Relay, StatusServer, Subscriber,  # noqa: E402
                         deadline_wait, free_port)
from receivers import PanelRun, Receiver, self_signed, tls_server_context  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from event_files import alr_file, golden, msg_file  # noqa: E402

SKIP = 77


def set_clock(path, text):
    """The relay's test clock, replaced whole: a reader never sees half of it."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


ARGS = None
ZONE = datetime.timezone(datetime.timedelta(hours=2))  # TZ=ORV-2 of every run
PASSWORD = 'pw "Sec ret" \\ 4711'
SITE = "site-a"  # SITE= of every site the tests make, unless the case names its own
P = f"orvaldix/{SITE}"  # the topics' first two levels


def iso(seconds):
    return datetime.datetime.fromtimestamp(seconds, ZONE).isoformat()


class SiteCase(unittest.TestCase):
    def make_site(self, conf_lines=(), name="orvaldix-relay-site-"):
        d = tempfile.mkdtemp(prefix=name)
        self.addCleanup(shutil.rmtree, d, True)
        os.makedirs(os.path.join(d, "LOG"))
        if not any(l.startswith("SITE=") for l in conf_lines):
            conf_lines = [*conf_lines, f"SITE={SITE}"]  # last: the cases' line numbers stay
        self.write(d, "handoff.conf", "".join(l + "\n" for l in conf_lines).encode())
        return d

    def outbox_of_long_standing(self, relay, site, age):
        """The outbox, made as the relay makes one (it counts what LOG holds
        then as seen), and then backdated: an outbox that has been there for
        `age` seconds, before the files a case writes."""
        res = subprocess.run([relay.binary, "import", "--site", site, "--module", "ORVALDIX",
                              "--since", "-1s"], capture_output=True, env=relay.env, timeout=120)
        self.assertEqual(res.returncode, 0, res.stderr)
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"), timeout=60)
        db.execute("UPDATE progress SET value=? WHERE what='seen_up_to'", (int(time.time()) - age,))
        db.commit()
        db.close()

    def write(self, site, rel, data, mtime=None):
        path = os.path.join(site, rel)
        with open(path, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def relay(self, site, env=None):
        r = Relay(ARGS.relay, site, env)
        self.addCleanup(r.stop)
        return r

    def rows(self, site):
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"), timeout=60)
        try:
            return db.execute("SELECT module, name, kind, json FROM events ORDER BY seq").fetchall()
        except sqlite3.OperationalError as e:
            if "no such table" in str(e):  # the first add is making it
                return []
            raise
        finally:
            db.close()

    def add_event(self, relay, site, n, module="ORVALDIX", key=8000, text=None):
        """Event number n: its .MSG file and the add, as relay.BAT runs it."""
        name = f"{0x67000000 + n:08X}"
        text = text or f"Melder {n}"
        self.write(site, f"LOG/{name}.MSG", msg_file(text.encode()))
        self.write(site, f"LOG/{name}.ALR", alr_file(key, text.encode()))
        r = relay.add(module, str(key), f"./LOG/{name}.MSG", name)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return f"{SITE}/{module}-{name}"

    def broker(self):
        b = Broker({"relay": PASSWORD, "reader": "reader-pw"})
        self.addCleanup(b.close)
        return b

    def subscriber(self, broker, topic="#"):
        s = Subscriber(broker, "reader", "reader-pw", topic)
        self.addCleanup(s.close)
        return s

    def mqtt_conf(self, broker, *extra):
        d = tempfile.mkdtemp(prefix="orvaldix-relay-secret-")
        self.addCleanup(shutil.rmtree, d, True)
        pw = os.path.join(d, "mqtt.password")
        with open(pw, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(pw, 0o600)
        return ["MQTT_HOST=127.0.0.1", f"MQTT_PORT={broker.port}", "MQTT_USER=relay",
                f"MQTT_PASSWORD_FILE={pw}", "MQTT_RECONNECT_MAX=2", "RELAY_STATUS_SECONDS=1",
                *extra]


# ---- The outbox ------------------------------------------------------------------

NAME = "6751A2B0"
MTIME = 0x6751A2B0 - 7  # the file's own time: several events in one name's second
TRICKY_RAW = b'Brand "Halle 3" C:\\Lager\\ \x84\x94\x81\xe1 {"x":1}   \r'
TRICKY_TEXT = 'Brand "Halle 3" C:\\Lager\\ \u00e4\u00f6\u00fc\u00df {"x":1}'

# legend, settings, files (name -> bytes), add's arguments, the object stored.
ADD_CASES = [
    dict(legend="file mode: CP850 text with trailing blanks and CR, Msg1 and Msg2",
         conf=["PANEL_CHARSET=CP850"],
         files={f"LOG/{NAME}.MSG": msg_file(TRICKY_RAW, b'Brand \x84  ', b"12 OG\r")},
         args=["ORVALDIX", "8000", f"./LOG/{NAME}.MSG", NAME],
         obj={"site": SITE, "module": "ORVALDIX", "key": 8000, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": iso(MTIME), "seq": 1, "late": False,
              "text": TRICKY_TEXT, "msg1": "Brand \u00e4", "msg2": "12 OG",
              "id": f"{SITE}/ORVALDIX-{NAME}", "event_type": "alarm"}),
    dict(legend="INI mode: .ALR, negative key, the name from the path, a mapped event type",
         conf=["PANEL_CHARSET=CP850", "RELAY_EVENT_TYPES=-99--1:fault,8000-8999:fire"],
         files={f"LOG/{NAME}.ALR": alr_file(-17, b"Melder 12")},
         args=["ABC", "-17", f"./LOG/{NAME}.ALR"],
         obj={"site": SITE, "module": "ABC", "key": -17, "name": NAME, "path": f"./LOG/{NAME}.ALR",
              "time": iso(MTIME), "seq": 1, "late": False,
              "text": "Melder 12", "id": f"{SITE}/ABC-{NAME}", "event_type": "fault"}),
    dict(legend="no PANEL_CHARSET: CP1252; a key range's type",
         conf=["RELAY_EVENT_TYPES=8000-8999:fire"],
         files={f"LOG/{NAME}.MSG": msg_file(b"Gr\xfc\xdfe \x80 5")},
         args=["ORVALDIX", "8001", f"./LOG/{NAME}.MSG", NAME],
         obj={"site": SITE, "module": "ORVALDIX", "key": 8001, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": iso(MTIME), "seq": 1, "late": False,
              "text": "Gr\u00fc\u00dfe \u20ac 5", "msg1": None, "msg2": None,
              "id": f"{SITE}/ORVALDIX-{NAME}", "event_type": "fire"}),
    dict(legend="a byte CP1252 lacks: ISO-8859-1 instead, nothing lost",
         conf=[], files={f"LOG/{NAME}.MSG": msg_file(b"a\x81b")},
         args=["ORVALDIX", "1", f"./LOG/{NAME}.MSG", NAME],
         obj={"site": SITE, "module": "ORVALDIX", "key": 1, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": iso(MTIME), "seq": 1, "late": False,
              "text": "a\u0081b", "msg1": None, "msg2": None,
              "id": f"{SITE}/ORVALDIX-{NAME}", "event_type": "alarm"}),
    dict(legend="the file cannot be read: stored without text, its time from its name",
         conf=[], files={}, args=["ORVALDIX", "5", f"./LOG/{NAME}.MSG", NAME],
         obj={"site": SITE, "module": "ORVALDIX", "key": 5, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": iso(0x6751A2B0), "seq": 1, "late": False,
              "text": None, "msg1": None, "msg2": None,
              "id": f"{SITE}/ORVALDIX-{NAME}", "event_type": "alarm"}),
]

# legend, arguments, exit code, what stderr says.
BAD_ADD_CASES = [
    ("not a key", ["ORVALDIX", "80x0", f"./LOG/{NAME}.MSG", NAME], 2, "not an alarm key"),
    ("a name that is not hex", ["ORVALDIX", "1", "./LOG/X.MSG", "NOTHEX12"], 2, "not an event name"),
    ("a module with a wildcard", ["OR+X", "1", f"./LOG/{NAME}.MSG", NAME], 2, "not a module name"),
    ("too few words", ["ORVALDIX", "1"], 2, "takes MODULE KEY PATH"),
]


class OutboxTest(SiteCase):
    def test_add_stores_the_event_once(self):
        for case in ADD_CASES:
            with self.subTest(case["legend"]):
                site = self.make_site(case["conf"])
                for rel, data in case["files"].items():
                    self.write(site, rel, data, MTIME)
                r = self.relay(site)
                for attempt in range(2):  # the second add of the same event changes nothing
                    res = r.add(*case["args"])
                    self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
                rows = self.rows(site)
                self.assertEqual(len(rows), 1, rows)
                self.assertEqual(json.loads(rows[0][3]), case["obj"])
                self.assertEqual(list(json.loads(rows[0][3]).keys()), list(case["obj"].keys()))

    def test_bad_calls_are_refused(self):
        site = self.make_site()
        r = self.relay(site)
        for legend, args, rc, text in BAD_ADD_CASES:
            with self.subTest(legend):
                res = r.add(*args)
                self.assertEqual(res.returncode, rc, res.stderr)
                self.assertIn(text, res.stderr.decode())

    def test_bad_setting_is_named(self):
        site = self.make_site(["RELAY_RETENTION_DAYS=soon"])
        res = self.relay(site).add("ORVALDIX", "1", f"./LOG/{NAME}.MSG", NAME)
        self.assertEqual(res.returncode, 3)
        self.assertIn("RELAY_RETENTION_DAYS='soon'", res.stderr.decode())
        self.assertIn("handoff.conf:1", res.stderr.decode())

    def test_every_key_of_the_sample_is_known(self):
        # handoff.conf.sample with every key set: the relay takes each one
        # (the outbox kept in the scratch site, not the sample's path).
        with open(os.path.join(ARGS.source, "packaging/handoff/handoff.conf.sample")) as f:
            lines = [l[1:] if re.match(r"#[A-Z_]+=", l) else l for l in f.read().splitlines()]
        site = self.make_site()
        self.write(site, "handoff.conf", ("\n".join(lines) + f"\nRELAY_DATABASE={site}/relay.sqlite\n").encode())
        self.write(site, f"LOG/{NAME}.MSG", golden("x.MSG"))
        res = self.relay(site).add("ORVALDIX", "8000", f"./LOG/{NAME}.MSG", NAME)
        self.assertEqual(res.returncode, 0, res.stderr.decode())
        self.assertNotIn("unknown key", res.stderr.decode())
        self.assertEqual(json.loads(self.rows(site)[0][3])["event_type"], "fire")

    def test_a_misspelt_key_is_said_once_with_the_nearest_key(self):
        # legend, the line, the warning's words; each said once by an add and
        # once by a start of the service (run execs the delivering program,
        # which alone reads the settings).
        cases = [("two letters swapped", "MQTT_HSOT=broker",
                  "handoff.conf:1: unknown key 'MQTT_HSOT', ignored; did you mean MQTT_HOST?"),
                 ("another case", "relay_sinks=webhook",
                  "handoff.conf:1: unknown key 'relay_sinks', ignored; did you mean RELAY_SINKS?"),
                 ("far off: no guess", "FARBE=rot", "handoff.conf:1: unknown key 'FARBE', ignored\n")]
        for legend, line, words in cases:
            with self.subTest(legend):
                site = self.make_site([line, "RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/"])
                self.write(site, f"LOG/{NAME}.MSG", golden("x.MSG"))
                r = self.relay(site)
                res = r.add("ORVALDIX", "8000", f"./LOG/{NAME}.MSG", NAME)
                self.assertEqual(res.returncode, 0, res.stderr.decode())
                self.assertEqual(res.stderr.decode().count(words), 1, res.stderr.decode())
                r.start()
                self.assertEqual(r.log().count(words), 1, r.log())
                r.stop()

    def test_watchdog_alarm_is_stored_under_the_module_that_raised_it(self):
        # legend, the environment kjarun.cmd gets, settings, the row's module.
        cases = [("the plug-in names the module", {"ORVALDIX_MODULE": "ABC"}, [], "ABC"),
                 ("HANDOFF_MODULE still wins, as for the events",
                  {"ORVALDIX_MODULE": "ABC", "HANDOFF_MODULE": "GATE"}, [], "GATE"),
                 ("the plug-in's word over MODULE=", {"ORVALDIX_MODULE": "ABC"}, ["MODULE=XYZ"], "ABC"),
                 ("no word from the plug-in: MODULE= as before", {}, ["MODULE=XYZ"], "XYZ"),
                 ("nothing tells: ORVALDIX", {}, [], "ORVALDIX")]
        for legend, env, conf, module in cases:
            with self.subTest(legend):
                site = self.make_site(conf)
                shutil.copy(os.path.join(ARGS.source, "packaging/handoff/relay-kjarun.cmd"),
                            os.path.join(site, "kjarun.cmd"))
                res = subprocess.run(["/bin/sh", "./kjarun.cmd", "5000"], cwd=site, capture_output=True,
                                     env={**os.environ, "ORVALDIX_RELAY": ARGS.relay, **env}, timeout=120)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual([(m, k) for m, _, k, _ in self.rows(site)], [(module, "watchdog")])

    def test_reconcile_adds_what_lost_its_add(self):
        old = time.time() - 120  # well past the grace for a batch file about to run
        # legend, settings, a status server's modules, the module expected.
        cases = [("MODULE= names it", ["MODULE=ABC"], None, "ABC"),
                 ("the site's one batch file", [], "ORV2.BAT", "ORV2"),
                 ("the host's only module", [], [("XYZ", "open", True)], "XYZ"),
                 ("nothing tells: unknown, and said", [], None, "unknown")]
        for legend, conf, modules, expect in cases:
            with self.subTest(legend):
                site = self.make_site(conf + ["RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/",
                                              "RELAY_RECONCILE_SECONDS=1", "RELAY_STATUS_SECONDS=1"])
                if isinstance(modules, str):
                    self.write(site, modules, b"#!/bin/sh\n")
                elif modules:
                    srv = StatusServer(os.path.join(site, "zodivev.status"), modules)
                    self.addCleanup(srv.close)
                r = self.relay(site)
                self.outbox_of_long_standing(r, site, 3600)
                self.write(site, "LOG/6751A2B3.ALR", alr_file(8000, b"Brand   "), old)
                self.write(site, "LOG/6751A2B4.ALR", alr_file(17, b"Melder"), old)
                fresh = self.write(site, "LOG/6751A2B5.ALR", alr_file(1, b"fresh"))
                r.start()
                deadline_wait(lambda: len(self.rows(site)) >= 2, what="the reconciled rows")
                rows = self.rows(site)
                self.assertEqual([(m, n) for m, n, _, _ in rows], [(expect, "6751A2B3"), (expect, "6751A2B4")])
                obj = json.loads(rows[0][3])
                self.assertEqual(obj["text"], "Brand")
                self.assertEqual(obj["path"], "./LOG/6751A2B3.ALR")
                self.assertEqual(obj["time"], iso(int(old)))
                self.assertIn("LOG/6751A2B3.ALR has no row and is newer than what the outbox has seen: "
                              "its add did not run", r.log())
                if expect == "unknown":
                    self.assertIn("MODULE=", r.log())
                # The fresh one is its batch file's: not taken before the grace.
                self.assertNotIn("6751A2B5", [n for _, n, _, _ in rows])
                # Past the grace (and newer than the files looked at): taken.
                os.utime(fresh, (old + 30, old + 30))
                deadline_wait(lambda: len(self.rows(site)) == 3, what="the third row")
                r.stop()

    def test_retention_removes_only_what_every_sink_delivered(self):
        site = self.make_site(["RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/",
                               "RELAY_RETENTION_DAYS=30"])
        r = self.relay(site)
        ids = [self.add_event(r, site, n) for n in range(4)]
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"), timeout=60)
        # legend by row: delivered 31 days ago (goes), delivered 31 days ago
        # (goes), delivered but 29 days old (stays), never delivered and 31
        # days old (stays: nothing is dropped undelivered).
        day = 86400
        now = int(time.time())
        for seq, age in ((1, 31), (2, 31), (3, 29), (4, 31)):
            db.execute("UPDATE events SET added=? WHERE seq=?", (now - age * day, seq))
        db.execute("INSERT OR REPLACE INTO sinks(sink, cursor) VALUES('webhook', 3)")
        db.commit()
        db.close()
        r.start()
        deadline_wait(lambda: len(self.rows(site)) == 2, what="the expiry")
        self.assertEqual([f"{SITE}/{m}-{n}" for m, n, _, _ in self.rows(site)], ids[2:])
        self.assertIn("removed 2 rows", r.log())

    def test_full_disk_is_said(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        site = self.make_site()
        mnt = os.path.join(site, "small")
        os.makedirs(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mnt],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here (no privilege for it)")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], capture_output=True)
        with open(os.path.join(site, "handoff.conf"), "a") as f:
            f.write(f"RELAY_DATABASE={mnt}/relay.sqlite\n")
        r = self.relay(site)
        self.add_event(r, site, 0)
        try:
            with open(os.path.join(mnt, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass  # full
        big = "Melder " + "x" * 200
        failed = None
        for n in range(1, 200):
            name = f"{0x67100000 + n:08X}"
            self.write(site, f"LOG/{name}.MSG", msg_file(big.encode()))
            res = r.add("ORVALDIX", "1", f"./LOG/{name}.MSG", name)
            if res.returncode != 0:
                failed = res
                break
        self.assertIsNotNone(failed, "the disk never filled")
        self.assertEqual(failed.returncode, 3)
        self.assertIn("disk is full", failed.stderr.decode())
        self.assertIn("is not in the outbox", failed.stderr.decode())

    # ---- the event's identity, its order, the outbox's own faults ----------------

    def hook(self, answers=(200,)):
        rcv = Receiver(answers)
        self.addCleanup(rcv.stop)
        return rcv

    def event_files(self, site, name, text, mtime, key=8000):
        """The .MSG and .ALR of one event, both of the file time `mtime`."""
        self.write(site, f"LOG/{name}.MSG", msg_file(text), mtime)
        self.write(site, f"LOG/{name}.ALR", alr_file(key, text), mtime)

    def objects(self, site):
        return [json.loads(j) for _, _, _, j in self.rows(site)]

    def test_a_new_event_under_a_stored_name_is_stored_and_delivered(self):
        # The clock set back: a second event gets the name of one stored.
        # Each add is the batch file's call; the legend says what it is.
        rcv = self.hook()
        site = self.make_site(["RELAY_SINKS=webhook", f"WEBHOOK_URL={rcv.url()}",
                               "WEBHOOK_RETRY_MAX=1"])
        r = self.relay(site)
        steps = [("the first event of the name", "ORVALDIX", b"Brand Halle 1", MTIME),
                 ("the same event again: the batch file retried", "ORVALDIX", None, None),
                 ("another module's first event: its own seq", "ABC", None, None),
                 ("a new event under the same name, other files", "ORVALDIX", b"Ruhe", MTIME + 1),
                 ("that one again", "ORVALDIX", None, None)]
        for legend, module, text, mtime in steps:
            with self.subTest(legend):
                if text is not None:
                    self.event_files(site, NAME, text, mtime)
                res = r.add(module, "8000", f"./LOG/{NAME}.MSG", NAME)
                self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        got = [(o["module"], o["id"], o["seq"], o["late"], o["text"]) for o in self.objects(site)]
        self.assertEqual(got, [("ORVALDIX", f"{SITE}/ORVALDIX-{NAME}", 1, False, "Brand Halle 1"),
                               ("ABC", f"{SITE}/ABC-{NAME}", 1, False, "Brand Halle 1"),
                               ("ORVALDIX", f"{SITE}/ORVALDIX-{NAME}-2", 2, False, "Ruhe")])
        r.start()
        deadline_wait(lambda: len(rcv.requests) >= 3, what="the three deliveries")
        self.assertEqual([json.loads(b)["id"] for _, _, _, b in rcv.requests],
                         [f"{SITE}/ORVALDIX-{NAME}", f"{SITE}/ABC-{NAME}", f"{SITE}/ORVALDIX-{NAME}-2"])

    def test_reconcile_knows_an_event_by_its_file(self):
        old = time.time() - 120  # past the grace
        site = self.make_site(["MODULE=ORVALDIX", "RELAY_SINKS=webhook",
                               "WEBHOOK_URL=http://127.0.0.1:9/", "RELAY_RECONCILE_SECONDS=1"])
        r = self.relay(site)
        self.outbox_of_long_standing(r, site, 3600)
        self.event_files(site, "6751A2B3", b"Alarm", old)
        self.assertEqual(r.add("ORVALDIX", "8000", "./LOG/6751A2B3.MSG", "6751A2B3").returncode, 0)
        self.write(site, "LOG/6751A2B4.ALR", alr_file(8000, b"lost its add"), old)
        r.start()
        # The lost one is found after the stored one was looked at (in the
        # order of the names): the stored one is not added twice.
        deadline_wait(lambda: len(self.rows(site)) >= 2, what="the lost event's row")
        # legend by row: the batch file's, the one the relay found.
        expect = [("6751A2B3", f"{SITE}/ORVALDIX-6751A2B3", 1, False),
                  ("6751A2B4", f"{SITE}/ORVALDIX-6751A2B4", 2, True)]
        self.assertEqual([(o["name"], o["id"], o["seq"], o["late"]) for o in self.objects(site)], expect)
        # A new event under the first name whose add never ran: added too
        # (newer than what the outbox has seen; one older is import's).
        self.write(site, "LOG/6751A2B3.ALR", alr_file(8000, b"Ruhe, lost its add"), old + 30)
        deadline_wait(lambda: len(self.rows(site)) >= 3, what="the new event under an old name")
        last = self.objects(site)[2]
        self.assertEqual((last["id"], last["seq"], last["late"], last["text"]),
                         (f"{SITE}/ORVALDIX-6751A2B3-3", 3, True, "Ruhe, lost its add"))
        # The site copied to another disk: new inodes, the times kept (cp -a),
        # or only their seconds (tar). Still the events stored: no new rows.
        # legend, the copy's time, a later lost event (once it has its row,
        # the copy was looked at).
        lost = os.path.join(site, "LOG", "6751A2B4.ALR")
        kept = os.stat(lost).st_mtime_ns
        ids = [o["id"] for o in self.objects(site)]
        for legend, mtime_ns, marker, at in [("times kept to the nanosecond", kept, "6751A2B5", old + 40),
                                             ("only the seconds kept", kept - kept % 10**9, "6751A2B6",
                                              old + 50)]:
            with self.subTest(legend):
                with open(lost, "rb") as f:
                    data = f.read()
                copy = self.write(site, "LOG/copy.tmp", data)
                os.utime(copy, ns=(mtime_ns, mtime_ns))
                os.replace(copy, lost)
                self.write(site, f"LOG/{marker}.ALR", alr_file(8000, b"after the copy"), at)
                ids.append(f"{SITE}/ORVALDIX-{marker}")
                deadline_wait(lambda: len(self.rows(site)) >= len(ids), what="the event after the copy")
                self.assertEqual([o["id"] for o in self.objects(site)], ids)
                # Known by its identity as stored, not merely as old.
                self.assertNotIn("(LOG/6751A2B4.ALR) is older", r.log())

    def old_log(self, site, days=30):
        """A site that used another batch file: one event a day for `days`
        days in LOG, oldest first; [(name, mtime)]."""
        now = int(time.time())
        files = []
        for d in range(days, 0, -1):
            mtime = now - d * 86400 + 600
            name = f"{mtime:08X}"
            self.write(site, f"LOG/{name}.ALR", alr_file(8000 + d, f"Melder {d}".encode()), mtime)
            files.append((name, mtime))
        return files

    def import_(self, relay, site, since):
        res = subprocess.run([relay.binary, "import", "--site", site, "--since", since],
                             capture_output=True, env=relay.env, timeout=120)
        self.assertEqual(res.returncode, 0, res.stderr)
        return res.stdout.decode()

    def test_switch_over_publishes_nothing_old_until_imported(self):
        # A site that used mqtt.BAT: 30 days of .ALR in LOG, no outbox. The
        # relay's first start counts them as seen; import delivers them.
        rcv = self.hook()
        site = self.make_site(["RELAY_SINKS=webhook", f"WEBHOOK_URL={rcv.url()}", "WEBHOOK_RETRY_MAX=1",
                               "RELAY_RECONCILE_SECONDS=1"])
        self.write(site, "ORVALDIX.BAT", b"#!/bin/sh\n")
        files = self.old_log(site)
        r = self.relay(site)
        r.start()
        older = "30 files of LOG without a row (LOG/%s.ALR to LOG/%s.ALR) are older than the outbox" % (
            files[0][0], files[-1][0])
        deadline_wait(lambda: older in r.log(), what="the reconciler's word on the old files")
        self.assertEqual(self.rows(site), [])
        self.assertNotIn("its add did not run", r.log())
        # legend, --since, the files it adds (the newest ten, then the rest).
        for legend, since, added in [
                ("ISO 8601 with an offset: the last ten days",
                 datetime.datetime.fromtimestamp(files[-10][1], ZONE).isoformat(), files[-10:]),
                ("back from now: the rest of the thirty days", "-30d", files[:-10]),
                ("again: nothing more", "-30d", [])]:
            with self.subTest(legend):
                before = len(self.rows(site))
                out = self.import_(r, site, since)
                self.assertIn(f"{len(added)} events of LOG", out)
                objs = self.objects(site)[before:]
                self.assertEqual([(o["name"], o["late"]) for o in objs], [(n, True) for n, _ in added])
        ids = [o["id"] for o in self.objects(site)]
        self.assertEqual(ids, [f"{SITE}/ORVALDIX-{n}" for n, _ in files[-10:] + files[:-10]])
        deadline_wait(lambda: len(rcv.requests) >= 30, what="the imported events delivered")
        self.assertEqual([json.loads(b)["id"] for _, _, _, b in rcv.requests], ids)
        # The outbox lost (removed while the relay was stopped): the new one
        # starts from now again and finds nothing of before.
        r.stop()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(os.path.join(site, "relay.sqlite" + suffix)):
                os.unlink(os.path.join(site, "relay.sqlite" + suffix))
        r.start()
        deadline_wait(lambda: r.log().count(older) >= 2, what="the word on the old files after the loss")
        self.assertEqual(self.rows(site), [])
        self.assertEqual(len(rcv.requests), 30)

    def test_a_clock_ahead_for_a_moment_expires_nothing(self):
        # The relay's clock 31 days ahead for a moment, a restart within it:
        # no row delivered seconds before is removed, and rows gone for any
        # reason are not found in LOG again.
        clock = os.path.join(self.make_site(), "clock")
        set_clock(clock, "0\n")
        site = self.make_site(["RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/",
                               "RELAY_RECONCILE_SECONDS=1", "RELAY_RETENTION_DAYS=30"])
        r = self.relay(site, env={"ORVALDIX_RELAY_TEST_CLOCK_FILE": clock})
        ids = [self.add_event(r, site, n) for n in range(3)]
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"), timeout=60)
        self.addCleanup(db.close)
        db.execute("INSERT OR REPLACE INTO sinks(sink, cursor) VALUES('webhook', 3)")  # delivered
        db.commit()
        r.start()
        newest = max(int(os.stat(os.path.join(site, "LOG", f"{0x67000000 + n:08X}.ALR")).st_mtime)
                     for n in range(3))
        # The reconciler has looked at every file once the mark covers the newest.
        mark = lambda: db.execute("SELECT value FROM progress WHERE what='seen_up_to'").fetchone()[0]
        deadline_wait(lambda: mark() >= newest, what="the mark over the stored files")
        # The relay has read and trusted its clock once (its first look at
        # expiry): a jump before that reading could not be told from a
        # clock that was always so.
        trusted = lambda: db.execute("SELECT value FROM progress WHERE what='clock_wall'").fetchone()
        deadline_wait(lambda: trusted() is not None, what="the relay's first reading of its clock")
        ahead = re.compile(r"the clock stepped ahead by 26784\d\d s (while the relay ran|since the relay last ran)")
        set_clock(clock, f"{31 * 86400}\n")
        deadline_wait(lambda: len(ahead.findall(r.log())) >= 1, what="the step seen while running")
        r.kill()
        r.start()  # within the jump
        # The start's expiry decided (held back, or rows removed): the rows stay.
        deadline_wait(lambda: "no expiry now" in r.log() or "removed " in r.log(),
                      what="the start's expiry decided")
        self.assertEqual(len(self.rows(site)), 3, r.log())
        self.assertIn("no expiry now: the clock stepped", r.log())
        self.assertIn("since the relay last ran", r.log())
        set_clock(clock, "0\n")
        deadline_wait(lambda: "the clock stepped back" in r.log(), what="the step back")
        r.stop()
        self.assertEqual([f"{SITE}/{m}-{n}" for m, n, _, _ in self.rows(site)], ids)
        self.assertNotIn("removed", r.log())
        # Rows removed (as a relay of before did in such a moment): LOG still
        # holds their files, and the relay does not take them for new.
        db.execute("DELETE FROM events")
        db.commit()
        r.start()
        deadline_wait(lambda: "3 files of LOG without a row" in r.log(), what="the word on the files")
        self.assertEqual(self.rows(site), [])
        self.assertNotIn("its add did not run", r.log())

    def test_a_clock_set_back_misses_no_lost_add(self):
        # The relay's clock set back an hour while it runs; then two events
        # whose add never ran: one stamped by a file system that kept the
        # true time (an hour ahead of the relay), one by a clock set back
        # with it (below the mark the relay had reached). Both are found.
        clock = os.path.join(self.make_site(), "clock")
        set_clock(clock, "0\n")
        site = self.make_site(["RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/",
                               "RELAY_RECONCILE_SECONDS=1"])
        r = self.relay(site, env={"ORVALDIX_RELAY_TEST_CLOCK_FILE": clock})
        self.add_event(r, site, 0)
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"), timeout=60)
        self.addCleanup(db.close)
        r.start()
        newest = int(os.stat(os.path.join(site, "LOG", "67000000.ALR")).st_mtime)
        mark = lambda: db.execute("SELECT value FROM progress WHERE what='seen_up_to'").fetchone()[0]
        deadline_wait(lambda: mark() >= newest, what="the mark over the stored file")
        set_clock(clock, "-3600\n")
        deadline_wait(lambda: re.search(r"the clock stepped back by 3[56]\d\d s", r.log()),
                      what="the step back seen")
        self.write(site, "LOG/67000001.ALR", alr_file(17, b"Melder ahead"))
        self.write(site, "LOG/67000002.ALR", alr_file(17, b"Melder back"), time.time() - 3600)
        deadline_wait(lambda: len(self.rows(site)) == 3, what="both lost adds found")
        self.assertEqual(sorted(n for _, n, _, _ in self.rows(site)),
                         ["67000000", "67000001", "67000002"])
        r.stop()
        self.assertNotIn("older than the outbox", r.log())

    def test_the_plugin_names_the_event_type(self):
        # legend, ORVALDIX_EVENT_TYPE (None: unset), the key, event_type stored.
        cases = [("the plug-in's word over the key's range", "stoerung", 8000, "stoerung"),
                 ("unset: the key's range", None, 8000, "fire"),
                 ("unset, no range: RELAY_EVENT_TYPE", None, 17, "alarm"),
                 ("not one word: the key's range, and said", "stoe rung", 8000, "fire")]
        for legend, env_type, key, expect in cases:
            with self.subTest(legend):
                site = self.make_site(["RELAY_EVENT_TYPES=8000-8999:fire"])
                shutil.copy(os.path.join(ARGS.source, "packaging/handoff/relay.BAT"),
                            os.path.join(site, "ORVALDIX.BAT"))
                self.event_files(site, NAME, b"Stoerung Netz", MTIME, key)
                env = {**os.environ, "ORVALDIX_RELAY": ARGS.relay}
                env.pop("ORVALDIX_EVENT_TYPE", None)
                if env_type is not None:
                    env["ORVALDIX_EVENT_TYPE"] = env_type
                res = subprocess.run(["/bin/sh", "./ORVALDIX.BAT", str(key), f"./LOG/{NAME}.MSG", NAME],
                                     cwd=site, capture_output=True, env=env, timeout=120)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(self.objects(site)[0]["event_type"], expect)
                if env_type == "stoe rung":
                    self.assertIn(b"ORVALDIX_EVENT_TYPE='stoe rung' is not one word", res.stderr)

    def test_site_setting(self):
        # legend, SITE= line, the site in the id (None: refused, said with
        # the file, the line and the key).
        host = re.sub(r"[^A-Za-z0-9_-]", "_", socket.gethostname())
        for legend, line, expect in [("given", "SITE=gw01-main", "gw01-main"),
                                     ("empty: the default, the host and the folder", "SITE=", "default"),
                                     ("a dot", "SITE=gw01.main", None),
                                     ("a slash", "SITE=gw01/main", None),
                                     ("a blank", "SITE=gw 01", None)]:
            with self.subTest(legend):
                site = self.make_site([line], name="gw.01 main-")
                default = host + "-" + re.sub(r"[^A-Za-z0-9_-]", "_", os.path.basename(site))
                self.event_files(site, NAME, b"Brand", MTIME)
                res = self.relay(site).add("ORVALDIX", "8000", f"./LOG/{NAME}.MSG", NAME)
                if expect is None:
                    self.assertEqual(res.returncode, 3)
                    self.assertIn(f"handoff.conf:1: {line.replace('=', chr(61) + chr(39), 1)}'",
                                  res.stderr.decode())
                    continue
                self.assertEqual(res.returncode, 0, res.stderr)
                want = default if expect == "default" else expect
                obj = self.objects(site)[0]
                self.assertEqual((obj["site"], obj["id"]), (want, f"{want}/ORVALDIX-{NAME}"))

    # The schema of before, as its code made it: the migration's input.
    OLD_SCHEMA = (
        "CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " module TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, added INTEGER NOT NULL,"
        " json TEXT NOT NULL, UNIQUE(module, name));"
        "CREATE INDEX IF NOT EXISTS events_name ON events(name);"
        "CREATE TABLE IF NOT EXISTS sinks(sink TEXT PRIMARY KEY, cursor INTEGER NOT NULL DEFAULT 0,"
        " last_error TEXT, last_error_at INTEGER, last_ok_at INTEGER);"
        "CREATE TABLE IF NOT EXISTS parked(sink TEXT NOT NULL, seq INTEGER NOT NULL,"
        " at INTEGER NOT NULL, reason TEXT NOT NULL, PRIMARY KEY(sink, seq));")

    def test_an_outbox_of_before_is_migrated(self):
        rcv = self.hook()
        site = self.make_site(["RELAY_SINKS=webhook", f"WEBHOOK_URL={rcv.url()}",
                               "WEBHOOK_RETRY_MAX=1"])
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"))
        db.execute("PRAGMA journal_mode=WAL")
        db.executescript(self.OLD_SCHEMA)
        now = int(time.time())
        old_rows = []
        for n in range(5):
            name = f"{0x67000000 + n:08X}"
            obj = json.dumps({"module": "ORVALDIX", "name": name, "id": f"ORVALDIX-{name}"})
            db.execute("INSERT INTO events(module, name, kind, added, json) VALUES(?,?,?,?,?)",
                       ("ORVALDIX", name, "event", now, obj))
            old_rows.append((n + 1, "ORVALDIX", name, "event", now, obj))
        # Rows 4 and 5 delivered and expired: the next row is 6, not 4.
        db.execute("DELETE FROM events WHERE seq>3")
        db.execute("INSERT INTO sinks(sink, cursor, last_ok_at) VALUES('webhook', 2, ?)", (now,))
        db.execute("INSERT INTO parked VALUES('webhook', 1, ?, 'HTTP 400')", (now,))
        db.commit()
        db.close()
        r = self.relay(site)
        # legend, name, whether it is a row of its own after the migration.
        for legend, name, stored in [("a name of before: its row stands for it", "67000002", False),
                                     ("a new name", "67000009", True)]:
            with self.subTest(legend):
                self.event_files(site, name, b"Melder", MTIME)
                res = r.add("ORVALDIX", "8000", f"./LOG/{name}.MSG", name)
                self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"), timeout=60)
        self.addCleanup(db.close)
        rows = db.execute("SELECT seq, module, name, kind, added, json FROM events ORDER BY seq").fetchall()
        self.assertEqual(rows[:3], old_rows[:3])
        self.assertEqual([r_[0] for r_ in rows], [1, 2, 3, 6])
        new = json.loads(rows[3][5])
        self.assertEqual((new["id"], new["seq"], new["late"]), (f"{SITE}/ORVALDIX-67000009", 1, False))
        self.assertEqual(db.execute("SELECT sink, cursor FROM sinks").fetchall(), [("webhook", 2)])
        self.assertEqual(db.execute("SELECT sink, seq FROM parked").fetchall(), [("webhook", 1)])
        self.assertEqual(db.execute("PRAGMA user_version").fetchone(), (3,))
        r.start()
        deadline_wait(lambda: len(rcv.requests) >= 2, what="the rows after the cursor")
        self.assertEqual([json.loads(b)["id"] for _, _, _, b in rcv.requests],
                         ["ORVALDIX-67000002", f"{SITE}/ORVALDIX-67000009"])
        r.stop()
        # A relay of before, started again on the migrated outbox, sets its
        # version back to 1: the next migration finds its steps done.
        db.execute("PRAGMA user_version=1")
        db.commit()
        self.event_files(site, "6700000A", b"Melder", MTIME)
        res = r.add("ORVALDIX", "8000", "./LOG/6700000A.MSG", "6700000A")
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        self.assertEqual(db.execute("PRAGMA user_version").fetchone(), (3,))
        self.assertIn("webhook: 1 waiting", r.status().stdout.decode())

    def test_outbox_changed_under_the_relay_ends_it(self):
        def truncate(db):
            open(db, "wb").close()
            for f in (db + "-wal", db + "-shm"):
                os.unlink(f)

        def move_away(db):
            for f in (db, db + "-wal", db + "-shm"):
                os.rename(f, f + ".old")

        # legend, what is done to the files, what the relay's line says (the
        # add may have made a new outbox before the relay looked).
        cases = [("relay.sqlite truncated, -wal and -shm removed", truncate,
                  r"relay\.sqlite was truncated \(\d+ bytes, now \d+\)"),
                 ("the three moved away", move_away,
                  r"relay\.sqlite was (removed|replaced by another file)")]
        for legend, act, said in cases:
            with self.subTest(legend):
                site = self.make_site(["RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/"])
                db = os.path.join(site, "relay.sqlite")
                r = self.relay(site)
                self.add_event(r, site, 0)
                r.start()
                deadline_wait(lambda: "Couldn't connect" in r.log() or "connect" in r.status().stdout.decode(),
                              what="the webhook sink at work")
                act(db)
                name = f"{0x67000001:08X}"
                self.event_files(site, name, b"after", MTIME)
                # Right away, while the relay may still hold the old files: done
                # once it lets go, well within the old 30 s of waiting.
                try:
                    res = subprocess.run([ARGS.relay, "add", "--site", site, "ORVALDIX", "8000",
                                          f"./LOG/{name}.MSG", name], capture_output=True, timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail("add hung on the outbox changed under the relay")
                self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
                deadline_wait(lambda: r.proc.poll() is not None, what="the relay's end")
                self.assertEqual(r.proc.returncode, 4, r.log())
                self.assertRegex(r.log(), "the outbox is not the one opened: " + re.escape(site + "/") + said)
                self.assertIn("ending (exit 4)", r.log())
                self.assertEqual([n for _, n, _, _ in self.rows(site)], [name])

    def test_what_is_no_regular_file_is_refused_at_once(self):
        site = self.make_site()
        os.mkfifo(os.path.join(site, "LOG", f"{NAME}.MSG"))
        os.mkfifo(os.path.join(site, "fifo.conf"))
        os.makedirs(os.path.join(site, "folder"))
        other = self.make_site()
        os.unlink(os.path.join(other, "handoff.conf"))
        os.mkfifo(os.path.join(other, "handoff.conf"))
        add = ["add", "--site", site]
        event = ["ORVALDIX", "8000", f"./LOG/{NAME}.MSG", NAME]
        # legend, arguments, exit code, the line said.
        cases = [
            ("--conf a device that never ends", [*add, "--conf", "/dev/zero", *event], 3,
             "--conf /dev/zero is a character device, not a regular file of settings"),
            ("--conf a folder", [*add, "--conf", f"{site}/folder", *event], 3,
             f"--conf {site}/folder is a folder, not a regular file of settings"),
            ("--conf a FIFO", ["status", "--site", site, "--conf", f"{site}/fifo.conf"], 3,
             f"--conf {site}/fifo.conf is a FIFO"),
            ("the site's handoff.conf a FIFO", ["add", "--site", other, *event], 3,
             f"the settings file {other}/handoff.conf is a FIFO"),
            ("the event path a FIFO", [*add, *event], 2,
             f"the event path './LOG/{NAME}.MSG' is a FIFO, not a regular file; not stored"),
            ("resend without --parked", ["resend", "--site", site], 2, "takes --parked"),
            ("resend to no sink", ["resend", "--site", site, "--parked", "--sink", "smtp"], 2,
             "not a sink: 'smtp'"),
        ]
        for legend, args, rc, said in cases:
            with self.subTest(legend):
                try:
                    res = subprocess.run([ARGS.relay, *args], capture_output=True, timeout=20,
                                         stdin=subprocess.DEVNULL)
                except subprocess.TimeoutExpired:
                    self.fail(f"{legend}: no answer (blocked or spinning)")
                err = res.stderr.decode(errors="replace")
                self.assertEqual(res.returncode, rc, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(said, err)
        self.assertEqual(self.rows(site), [])

    def test_resend_parked_goes_to_the_sink_that_parked_it(self):
        if shutil.which("mosquitto") is None and not os.path.exists("/usr/sbin/mosquitto"):
            self.skipTest("mosquitto is not installed (./run installs it)")
        broker = self.broker()
        sub = self.subscriber(broker, "orvaldix/+/+/event")
        rcv = self.hook([400, 400, 200])
        site = self.make_site(self.mqtt_conf(broker, "RELAY_SINKS=mqtt,webhook", "HA_DISCOVERY=off",
                                             f"WEBHOOK_URL={rcv.url()}", "WEBHOOK_RETRY_MAX=1"))
        r = self.relay(site)
        r.start()
        ids = [self.add_event(r, site, n) for n in range(3)]
        deadline_wait(lambda: "webhook: 0 waiting, 2 parked" in r.status().stdout.decode(),
                      what="two rows parked by the webhook")
        first = [b for _, _, _, b in rcv.requests]
        # legend, resend's options, the rows it queues, the ids the webhook then has.
        steps = [("one event of one sink", ["--sink", "webhook", "--id", ids[1]],
                  [f"webhook {ids[1]}"], ids + [ids[1]]),
                 ("what else is parked, every sink", [], [f"webhook {ids[0]}"],
                  ids + [ids[1], ids[0]]),
                 ("nothing left parked", [], [], ids + [ids[1], ids[0]])]
        for legend, options, queued, delivered in steps:
            with self.subTest(legend):
                res = subprocess.run([ARGS.relay, "resend", "--site", site, "--parked", *options],
                                     capture_output=True, timeout=60)
                out = res.stdout.decode()
                self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
                self.assertEqual([l[len("queued again: "):] for l in out.splitlines()
                                  if l.startswith("queued again: ")], queued)
                self.assertIn(f"{len(queued)} parked rows queued again", out)
                deadline_wait(lambda: len(rcv.requests) >= len(delivered), what="the webhook's requests")
                self.assertEqual([json.loads(b)["id"] for _, _, _, b in rcv.requests], delivered)
        # The same object as the first time, the same Idempotency-Key.
        self.assertEqual(rcv.requests[3][3], first[1])
        self.assertEqual(rcv.requests[3][2]["Idempotency-Key"], ids[1])
        deadline_wait(lambda: "webhook: 0 waiting, 0 parked" in r.status().stdout.decode(),
                      what="the webhook's cursor past the copies")
        # MQTT had the three once: the copies are not its. A later event comes
        # after them in the outbox and so after anything MQTT would send of them.
        ids.append(self.add_event(r, site, 3))
        deadline_wait(lambda: len(sub.events(f"{P}/ORVALDIX/event")) >= 4, what="the fourth event")
        self.assertEqual([e["id"] for e in sub.events(f"{P}/ORVALDIX/event")], ids)
        self.assertEqual([e["seq"] for e in sub.events(f"{P}/ORVALDIX/event")], [1, 2, 3, 4])

    def test_add_keeps_the_log_short_while_the_relay_is_away(self):
        # Each add a process with no relay holding the outbox: without the
        # add restarting the log, it grows by every add (some 16 KiB each)
        # and each add reads all of it again.
        site = self.make_site()
        r = self.relay(site)
        for n in range(2000):
            self.add_event(r, site, n)
        wal = os.path.getsize(os.path.join(site, "relay.sqlite-wal"))
        print(f"-wal after 2,000 adds with the relay stopped: {wal} bytes", file=sys.stderr)
        self.assertLess(wal, 1 << 20)
        self.assertEqual(len(self.rows(site)), 2000)

    def test_reconcile_is_told_of_new_files(self):
        """A file linked into LOG nameless (as the plug-in stores one),
        renamed into it, and one in a LOG put in the place of the first: each
        added late, and LOG looked through whole only at the start and when
        it was replaced."""
        site = self.make_site(["RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/",
                               "RELAY_RECONCILE_SECONDS=1", "MODULE=ORVALDIX"])
        r = self.relay(site)
        self.outbox_of_long_standing(r, site, 3600)
        old = time.time() - 120  # past the grace, newer than the outbox's mark
        r.start()
        deadline_wait(lambda: "looked through the 0 .ALR files of LOG (at the start)" in r.log(),
                      what="the start's look through LOG")
        log = os.path.join(site, "LOG")

        libc = ctypes.CDLL(None, use_errno=True)

        def linked(name, t):
            fd = os.open(log, os.O_TMPFILE | os.O_WRONLY, 0o644)
            os.write(fd, alr_file(8000, b"linked"))
            os.utime(fd, (t, t))
            at_fdcwd, at_symlink_follow = -100, 0x400
            if libc.linkat(at_fdcwd, f"/proc/self/fd/{fd}".encode(), at_fdcwd,
                           os.path.join(log, name).encode(), at_symlink_follow) != 0:
                raise OSError(ctypes.get_errno(), "linkat")
            os.close(fd)

        def renamed(name, t):
            tmp = self.write(site, "LOG/tmp-event", alr_file(8000, b"renamed"), t)
            os.rename(tmp, os.path.join(log, name))

        def replaced(name, t):
            os.rename(log, log + ".old")
            os.mkdir(log)
            self.write(site, f"LOG/{name}", alr_file(8000, b"replaced"), t)

        # legend, how the file comes, full looks expected after it.
        cases = [("linked nameless (linkat: IN_CREATE)", linked, 1),
                 ("renamed into LOG (IN_MOVED_TO)", renamed, 1),
                 ("in a new LOG in the old one's place", replaced, 2)]
        for n, (legend, how, looks) in enumerate(cases):
            with self.subTest(legend):
                name = f"{0x6751A2C0 + n:08X}"
                how(name + ".ALR", old + n)  # each newer than the last: the mark moves on
                deadline_wait(lambda: name in [m for _, m, _, _ in self.rows(site)], what=legend)
                deadline_wait(lambda: r.log().count("reconcile: looked through") >= looks,
                              what="the look through LOG")
                self.assertEqual(r.log().count("reconcile: looked through"), looks, r.log())
                self.assertTrue(json.loads(self.rows(site)[-1][3])["late"])
        self.assertIn("(LOG was replaced)", r.log())

    def test_prune_log_removes_only_what_is_done_with(self):
        site = self.make_site(["RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/",
                               "LOG_RETENTION_DAYS=90"])
        r = self.relay(site)
        day = 86400
        now = time.time()
        names = [f"{0x67000000 + n:08X}" for n in range(4)]
        for n in range(4):
            self.add_event(r, site, n)
        # legend by name: its age in days, and whether prune-log removes it.
        events = {names[0]: (100, True, "delivered, older than the retention"),
                  names[1]: (100, False, "parked by the sink: not delivered"),
                  names[2]: (80, False, "delivered, within the retention"),
                  names[3]: (100, False, "after the sink's cursor: not delivered"),
                  "67000010": (92, False, "no row, above the outbox's mark"),
                  "67000011": (100, True, "no row, at or below the mark (expired, or of before)")}
        for name in ("67000010", "67000011"):
            self.write(site, f"LOG/{name}.ALR", alr_file(1, b"x"))
            self.write(site, f"LOG/{name}.MSG", msg_file(b"x"))
        for name, (age, _, _) in events.items():
            for ext in (".ALR", ".MSG"):
                t = now - age * day
                os.utime(os.path.join(site, "LOG", name + ext), (t, t))
        today = time.strftime("%d%m", time.localtime(now))
        days = {"ORVALDIX_0101.LOG": (100, True), f"ORVALDIX_{today}.LOG": (100, False),
                "ORVALDIX_0202.LOG": (10, False)}
        if today in ("0101", "0202"):
            days = {k: v for k, v in days.items() if today not in k}
        for f, (age, _) in days.items():
            self.write(site, f"LOG/{f}", b"line\n", now - age * day)
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"), timeout=60)
        db.execute("INSERT OR REPLACE INTO sinks(sink, cursor) VALUES('webhook', 3)")
        db.execute("INSERT INTO parked(sink, seq, at, reason) VALUES('webhook', 2, 0, 'HTTP 400')")
        db.execute("UPDATE progress SET value=? WHERE what='seen_up_to'", (int(now - 95 * day),))
        db.commit()
        db.close()
        gone = sorted([f"LOG/{n}{e}" for n, (_, g, _) in events.items() if g for e in (".ALR", ".MSG")]
                      + [f"LOG/{f}" for f, (_, g) in days.items() if g])

        def prune(*extra):
            res = subprocess.run([ARGS.relay, "prune-log", "--site", site, *extra],
                                 capture_output=True, env=r.env, timeout=120)
            self.assertEqual(res.returncode, 0, res.stderr)
            return res.stdout.decode()

        listed = prune("--dry-run")
        self.assertEqual(sorted(re.findall(r"^would remove: (\S+)$", listed, re.M)), gone)
        self.assertIn("kept 2 older events not yet delivered by every sink and 1 newer than what "
                      "the outbox has seen", listed)
        for rel in gone:
            self.assertTrue(os.path.exists(os.path.join(site, rel)), f"--dry-run removed {rel}")
        said = prune()
        self.assertIn("removed 2 events and 1 day logs older than 90 days", said)
        for name, (_, removed, legend) in events.items():
            for ext in (".ALR", ".MSG"):
                with self.subTest(legend, file=name + ext):
                    self.assertEqual(os.path.exists(os.path.join(site, "LOG", name + ext)), not removed)
        for f, (_, removed) in days.items():
            with self.subTest(f):
                self.assertEqual(os.path.exists(os.path.join(site, "LOG", f)), not removed)
        # A site without the relay (no outbox): by age alone, and said.
        os.unlink(os.path.join(site, "relay.sqlite"))
        said = prune()
        self.assertIn("(a site without the relay): by age alone", said)
        self.assertFalse(os.path.exists(os.path.join(site, "LOG", names[3] + ".ALR")))
        self.assertTrue(os.path.exists(os.path.join(site, "LOG", names[2] + ".ALR")))

    def test_backup_of_a_running_relay_has_every_row(self):
        site = self.make_site(["RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/"])
        r = self.relay(site)
        r.start()
        ids = [self.add_event(r, site, n) for n in range(5)]
        out = tempfile.mkdtemp(prefix="orvaldix-relay-backup-")
        self.addCleanup(shutil.rmtree, out, True)

        def rows_in(path):
            try:
                db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
                return [i for (i,) in db.execute("SELECT event_id FROM events ORDER BY seq")]
            except sqlite3.DatabaseError:
                return []

        # The fault a plain copy has: the newest rows are in the -wal.
        plain = os.path.join(out, "plain.sqlite")
        shutil.copyfile(os.path.join(site, "relay.sqlite"), plain)
        self.assertLess(len(rows_in(plain)), 5)
        copy = os.path.join(out, "relay-backup.sqlite")

        def backup(*extra):
            return subprocess.run([ARGS.relay, "backup", "--site", site, *extra, copy],
                                  capture_output=True, env=r.env, timeout=120)

        self.assertEqual(backup().returncode, 0)
        self.assertEqual(rows_in(copy), ids)
        self.assertFalse(os.path.exists(copy + "-wal"))
        ids.append(self.add_event(r, site, 5))
        # legend, options, exit code, rows in the copy after it.
        for legend, extra, rc, want in [("an existing file is kept", [], 3, ids[:5]),
                                        ("--force replaces it", ["--force"], 0, ids)]:
            with self.subTest(legend):
                res = backup(*extra)
                self.assertEqual(res.returncode, rc, res.stderr)
                if rc:
                    self.assertIn("give --force to replace it", res.stderr.decode())
                self.assertEqual(rows_in(copy), want)
        r.stop()
        # Restored into a site of its own, the copy is a whole outbox.
        other = self.make_site(["RELAY_SINKS=webhook", "WEBHOOK_URL=http://127.0.0.1:9/"])
        shutil.copyfile(copy, os.path.join(other, "relay.sqlite"))
        st = self.relay(other).status()
        self.assertEqual(st.returncode, 2, st.stderr)  # no relay runs there yet
        self.assertIn("6 rows", st.stdout.decode())
        self.assertIn("webhook: 6 waiting", st.stdout.decode())


# ---- MQTT ------------------------------------------------------------------------


def first_seen_order(ids):
    seen, order = set(), []
    for i in ids:
        if i not in seen:
            seen.add(i)
            order.append(i)
    return order


# Home Assistant's documented MQTT discovery keys (its MQTT integration page
# for the device discovery payload, and the pages of the event,
# binary_sensor and sensor platforms): every key the relay sends must be one
# of these, and the required ones must be there.
HA_DEVICE_PAYLOAD = {"required": {"device", "origin", "components"},
                     "allowed": {"device", "origin", "components", "availability",
                                 "availability_topic", "availability_mode", "availability_template",
                                 "payload_available", "payload_not_available", "state_topic",
                                 "command_topic", "qos", "encoding"}}
HA_DEVICE = {"allowed": {"identifiers", "connections", "name", "manufacturer", "model", "model_id",
                         "serial_number", "hw_version", "sw_version", "suggested_area",
                         "configuration_url", "via_device"}}
HA_ORIGIN = {"required": {"name"}, "allowed": {"name", "sw_version", "support_url"}}
HA_COMMON = {"platform", "name", "unique_id", "state_topic", "availability", "availability_topic",
             "availability_mode", "availability_template", "payload_available",
             "payload_not_available", "device", "enabled_by_default", "encoding", "entity_category",
             "icon", "json_attributes_template", "json_attributes_topic", "object_id", "qos",
             "value_template", "default_entity_id", "entity_picture"}
HA_PLATFORMS = {
    "event": {"required": {"platform", "unique_id", "state_topic", "event_types"},
              "allowed": HA_COMMON | {"event_types", "device_class"},
              "values": {"device_class": {"button", "doorbell", "motion"}}},
    "binary_sensor": {"required": {"platform", "unique_id", "state_topic"},
                      "allowed": HA_COMMON | {"device_class", "expire_after", "force_update",
                                              "off_delay", "payload_on", "payload_off"},
                      "values": {"device_class": {"connectivity"}}},
    "sensor": {"required": {"platform", "unique_id", "state_topic"},
               "allowed": HA_COMMON | {"device_class", "expire_after", "force_update",
                                       "last_reset_value_template", "options",
                                       "suggested_display_precision", "state_class",
                                       "unit_of_measurement"},
               "values": {"state_class": {"measurement", "total", "total_increasing"},
                          "entity_category": {"diagnostic", "config"}}},
}


class MqttTest(SiteCase):
    def test_outage_events_arrive_in_order_with_ids(self):
        broker = self.broker()
        sub = self.subscriber(broker, "orvaldix/+/+/event")
        site = self.make_site(self.mqtt_conf(broker))
        r = self.relay(site)
        r.start()
        first = self.add_event(r, site, 0)
        deadline_wait(lambda: len(sub.events(f"{P}/ORVALDIX/event")) >= 1, what="the first event")
        broker.stop()
        ids = [first] + [self.add_event(r, site, n) for n in range(1, 21)]
        deadline_wait(lambda: "lost" in r.log() or "cannot reach" in r.log(), what="the relay seeing the outage")
        deadline_wait(lambda: r.status().returncode == 1, what="status exiting 1 (the sink is down)")
        self.assertIn("mqtt: 20 waiting", r.status().stdout.decode())
        self.assertTrue(broker.start(), broker.log())
        deadline_wait(lambda: set(ids) <= {e["id"] for e in sub.events(f"{P}/ORVALDIX/event")},
                      seconds=180, what="all 20 events after the outage")
        got = [e["id"] for e in sub.events(f"{P}/ORVALDIX/event")]
        self.assertEqual(first_seen_order(got), ids)
        deadline_wait(lambda: "mqtt: 0 waiting" in r.status().stdout.decode(), what="the cursor")
        # The broker kept the relay's session (MQTT 5 ends one at the
        # disconnect unless the CONNECT gave it an expiry).
        self.assertNotIn("came back new", r.log())

    def test_broker_back_is_tried_at_once(self):
        # MQTT_RECONNECT_MAX far beyond the test's wait: the event arrives
        # by the probe of the broker's port, not by the back-off.
        broker = self.broker()
        sub = self.subscriber(broker, "orvaldix/+/+/event")
        conf = [l for l in self.mqtt_conf(broker) if not l.startswith("MQTT_RECONNECT_MAX")]
        site = self.make_site(conf + ["MQTT_RECONNECT_MAX=3600"])
        r = self.relay(site)
        r.start()
        self.add_event(r, site, 0)
        deadline_wait(lambda: len(sub.events(f"{P}/ORVALDIX/event")) >= 1, what="the first event")
        broker.stop()
        waiting = self.add_event(r, site, 1)
        deadline_wait(lambda: "cannot reach the broker" in r.log(), what="the relay seeing the outage")
        self.assertTrue(broker.start(), broker.log())
        deadline_wait(lambda: waiting in {e["id"] for e in sub.events(f"{P}/ORVALDIX/event")},
                      what="the event that waited")
        said = re.search(r"takes connections again after ([0-9.]+) s; connecting now "
                         r"\(the next full try was due in ([0-9.]+) s\)", r.log())
        self.assertIsNotNone(said, r.log())
        print(f"broker away {said.group(1)} s; the back-off had {said.group(2)} s to go",
              file=sys.stderr)
        # While away, the full tries wait at the cap: none but the first.
        self.assertGreater(float(said.group(2)), 600)

    def test_sigkilled_relay_loses_nothing(self):
        broker = self.broker()
        sub = self.subscriber(broker, "orvaldix/+/+/event")
        site = self.make_site(self.mqtt_conf(broker))
        r = self.relay(site)
        rng = random.Random(28)
        ids = []
        kills = 0
        r.start(wait=False)
        for n in range(200):
            ids.append(self.add_event(r, site, n))
            if kills < 50 and rng.random() < 0.3:
                time.sleep(rng.random() * 0.05)  # a random moment of its work, not a wait for it
                r.kill()
                kills += 1
                r.start(wait=False)
        deadline_wait(lambda: set(ids) <= {e["id"] for e in sub.events(f"{P}/ORVALDIX/event")},
                      seconds=180, what="every event after the kills")
        got = [e["id"] for e in sub.events(f"{P}/ORVALDIX/event")]
        dups = len(got) - len(set(got))
        print(f"relay killed {kills} times during {len(ids)} events: {len(got)} messages, "
              f"{dups} duplicates", file=sys.stderr)
        self.assertGreaterEqual(kills, 30)
        self.assertEqual(first_seen_order(got), ids)

    def test_tls_to_the_broker(self):
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed")
        d = tempfile.mkdtemp(prefix="orvaldix-relay-tls-")
        self.addCleanup(shutil.rmtree, d, True)
        certs = {}
        for who in ("broker", "stranger"):
            certs[who] = self_signed(d, who)
        os.chmod(certs["broker"][0], 0o644)  # the broker runs as this user; the folder is private
        tls_port = free_port()
        key, cert = certs["broker"]
        b = Broker({"relay": PASSWORD, "reader": "reader-pw"},
                   extra=f"listener {tls_port} 127.0.0.1\ncertfile {cert}\nkeyfile {key}\n")
        self.addCleanup(b.close)
        deadline_wait(lambda: f"listen socket on port {tls_port}." in b.log(), what="the TLS listener")
        sub = self.subscriber(b, "orvaldix/+/+/event")
        # legend, the CA the relay trusts, whether the event gets through.
        for legend, ca, passes in [("a CA that did not sign the broker's certificate", certs["stranger"][1], False),
                                   ("the broker's CA", cert, True)]:
            with self.subTest(legend):
                conf = [l for l in self.mqtt_conf(b) if not l.startswith("MQTT_PORT=")]
                site = self.make_site(conf + [f"MQTT_PORT={tls_port}", f"MQTT_CA_FILE={ca}"])
                r = self.relay(site)
                r.start()
                ident = self.add_event(r, site, 1 if passes else 0)
                if passes:
                    deadline_wait(lambda: ident in [e["id"] for e in sub.events(f"{P}/ORVALDIX/event")],
                                  what="the event over TLS")
                else:
                    deadline_wait(lambda: "last error" in r.status().stdout.decode(), what="the refused TLS")
                    self.assertIn("mqtt: 1 waiting", r.status().stdout.decode())
                    self.assertNotIn(ident, [e["id"] for e in sub.events(f"{P}/ORVALDIX/event")])
                r.stop()

    def test_two_sites_on_one_broker(self):
        # Two hosts' relays, default settings but the broker, one module name
        # each: nothing of one site stands for the other.
        broker = self.broker()
        sub = self.subscriber(broker, "#")
        host = re.sub(r"[^A-Za-z0-9_-]", "_", socket.gethostname())
        sites, relays, names = [], [], []
        for which in ("a", "b"):
            site = self.make_site(self.mqtt_conf(broker, "SITE=", "MODULE=ORVALDIX"), name=f"gw-{which}-")
            sites.append(site)
            names.append(host + "-" + os.path.basename(site))
            relays.append(self.relay(site))
        for r in relays:
            r.start()
        # The same event name in the same second at both sites.
        ids = [self.add_event(r, site, 1) for r, site in zip(relays, sites)]
        self.assertEqual(ids[0], f"{SITE}/ORVALDIX-67000001")  # add_event's guess, mended:
        ids = [f"{n}/ORVALDIX-67000001" for n in names]
        for n, ident in zip(names, ids):
            deadline_wait(lambda: [e["id"] for e in sub.events(f"orvaldix/{n}/ORVALDIX/event")] == [ident],
                          what=f"the event of {n} on its own topic")
        for n in names:
            topic = f"homeassistant/device/orvaldix_{n}_ORVALDIX/config"
            deadline_wait(lambda: sub.payloads(topic), what=f"the discovery document of {n}")
            doc = json.loads(sub.payloads(topic)[0])
            self.assertEqual(doc["availability_topic"], f"orvaldix/{n}/status")
            self.assertEqual(doc["device"]["identifiers"], [f"orvaldix_{n}_ORVALDIX"])
            deadline_wait(lambda: sub.payloads(f"orvaldix/{n}/status")[-1:] == [b"online"],
                          what=f"{n} online")
        # B dies: its last will, and A's entities stay available.
        relays[1].kill()
        deadline_wait(lambda: sub.payloads(f"orvaldix/{names[1]}/status")[-1:] == [b"offline"],
                      what="site B's last will")
        self.assertEqual(sub.payloads(f"orvaldix/{names[0]}/status")[-1:], [b"online"])
        self.assertEqual([t_ for _, t_, p in sub.messages() if p == b"offline"],
                         [f"orvaldix/{names[1]}/status"])

    def test_last_will_and_status(self):
        broker = self.broker()
        sub = self.subscriber(broker, f"{P}/status")
        site = self.make_site(self.mqtt_conf(broker))
        r = self.relay(site)
        r.start()
        deadline_wait(lambda: sub.payloads(f"{P}/status")[-1:] == [b"online"], what="online")
        r.kill()
        deadline_wait(lambda: sub.payloads(f"{P}/status")[-1:] == [b"offline"], what="the last will")
        r.start()
        deadline_wait(lambda: sub.payloads(f"{P}/status")[-1:] == [b"online"], what="online again")
        r.stop()
        deadline_wait(lambda: sub.payloads(f"{P}/status")[-1:] == [b"offline"], what="offline on a stop")
        # Retained: a subscriber that comes later sees the last word.
        late = self.subscriber(broker, f"{P}/status")
        deadline_wait(lambda: late.messages(f"{P}/status"), what="the retained status")
        self.assertEqual(late.messages(f"{P}/status")[0][0], True)
        self.assertEqual(late.payloads(f"{P}/status")[0], b"offline")

    def check_keys(self, legend, obj, schema):
        self.assertIsInstance(obj, dict, legend)
        self.assertLessEqual(set(obj), schema["allowed"], f"{legend}: keys Home Assistant does not document")
        self.assertLessEqual(schema.get("required", set()), set(obj), f"{legend}: required keys missing")
        for key, values in schema.get("values", {}).items():
            if key in obj:
                self.assertIn(obj[key], values, f"{legend}: {key}")

    def test_discovery_documents(self):
        broker = self.broker()
        sub = self.subscriber(broker, "homeassistant/#")
        site = self.make_site(self.mqtt_conf(broker, "RELAY_EVENT_TYPES=8000-8999:fire", "MODULE=ORVALDIX"))
        srv = StatusServer(os.path.join(site, "zodivev.status"), [("ORVALDIX", "open", True)])
        self.addCleanup(srv.close)
        r = self.relay(site)
        r.start()
        topic = f"homeassistant/device/orvaldix_{SITE}_ORVALDIX/config"
        deadline_wait(lambda: sub.payloads(topic), what="the discovery document")
        retained_sub = self.subscriber(broker, topic)
        deadline_wait(lambda: retained_sub.messages(topic), what="the retained document")
        self.assertTrue(retained_sub.messages(topic)[0][0], "not retained")
        doc = json.loads(sub.payloads(topic)[0])
        self.check_keys("the device payload", doc, HA_DEVICE_PAYLOAD)
        self.check_keys("device", doc["device"], HA_DEVICE)
        self.assertTrue(doc["device"]["identifiers"])
        self.check_keys("origin", doc["origin"], HA_ORIGIN)
        self.assertEqual(doc["availability_topic"], f"{P}/status")
        comps = doc["components"]
        for cid, comp in comps.items():
            self.assertIn(comp["platform"], HA_PLATFORMS)
            self.check_keys(f"component {cid}", comp, HA_PLATFORMS[comp["platform"]])
        self.assertEqual({c: comps[c]["platform"] for c in comps},
                         {"event": "event", "watchdog": "event", "link": "binary_sensor",
                          "pending": "sensor"})
        # Every type that can arrive: the default, the configured, the plug-in's nine.
        self.assertEqual(comps["event"]["event_types"],
                         ["alarm", "fire", "ruhe", "meldung", "voralarm", "stoerung", "organisation",
                          "inspektion", "wartung", "revision"])
        self.assertEqual(comps["event"]["state_topic"], f"{P}/ORVALDIX/event")
        self.assertEqual(comps["watchdog"]["name"], "Panel silent")
        self.assertEqual(comps["watchdog"]["event_types"], ["watchdog"])
        self.assertEqual(comps["watchdog"]["state_topic"], f"{P}/ORVALDIX/watchdog")
        self.assertEqual(comps["link"]["device_class"], "connectivity")
        self.assertEqual(comps["link"]["state_topic"], f"{P}/ORVALDIX/link")
        self.assertEqual(comps["pending"]["entity_category"], "diagnostic")
        self.assertEqual(doc["device"]["identifiers"], [f"orvaldix_{SITE}_ORVALDIX"])
        self.assertEqual({c["unique_id"] for c in comps.values()},
                         {f"orvaldix_{SITE}_ORVALDIX_{c}" for c in ("event", "watchdog", "link", "pending")})
        # Home Assistant's birth message: the documents again.
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", "reader",
                        "-P", "reader-pw", "-t", "homeassistant/status", "-m", "online", "-q", "1"],
                       check=True)
        deadline_wait(lambda: len(sub.payloads(topic)) >= 2, what="the document sent again")
        # The sensor's state is a number: the rows not yet delivered.
        state = self.subscriber(broker, f"{P}/ORVALDIX/pending")
        deadline_wait(lambda: state.payloads(f"{P}/ORVALDIX/pending"), what="the pending count")
        self.assertEqual(state.payloads(f"{P}/ORVALDIX/pending")[-1], b"0")

    def test_discovery_off(self):
        broker = self.broker()
        sub = self.subscriber(broker, "#")
        site = self.make_site(self.mqtt_conf(broker, "HA_DISCOVERY=off", "MODULE=ORVALDIX"))
        r = self.relay(site)
        r.start()
        self.add_event(r, site, 1)
        deadline_wait(lambda: sub.payloads(f"{P}/ORVALDIX/event"), what="the event")
        self.assertFalse([m for m in sub.messages() if m[1].startswith("homeassistant/")])

    def test_link_follows_the_host_status_and_watchdog(self):
        broker = self.broker()
        sub = self.subscriber(broker, "orvaldix/+/+/+")
        site = self.make_site(self.mqtt_conf(broker))
        sock = os.path.join(site, "zodivev.status")
        modules = [("ORVALDIX", "open", True)]
        srv = StatusServer(sock, modules)
        r = self.relay(site)
        r.start()
        link = f"{P}/ORVALDIX/link"
        deadline_wait(lambda: sub.payloads(link)[-1:] == [b"ON"], what="link ON")
        # legend, the module's port and polling, the link expected.
        for legend, state, polling, expect in [("the port closed", "waiting", False, b"OFF"),
                                               ("open again, heard", "open", True, b"ON"),
                                               ("open, the panel silent", "open", False, b"OFF"),
                                               ("heard again", "open", True, b"ON")]:
            with self.subTest(legend):
                srv.modules[:] = [("ORVALDIX", state, polling)]
                deadline_wait(lambda: sub.payloads(link)[-1:] == [expect], what=legend)
        srv.close()
        deadline_wait(lambda: sub.payloads(link)[-1:] == [b"OFF"], what="OFF with the host gone")
        self.assertIn("no status from the host", r.log())
        # kjarun.cmd through its recipe.
        shutil.copy(os.path.join(ARGS.source, "packaging/handoff/relay-kjarun.cmd"),
                    os.path.join(site, "kjarun.cmd"))
        res = subprocess.run(["/bin/sh", "./kjarun.cmd", "5000"], cwd=site, capture_output=True,
                             env={**os.environ, "ORVALDIX_RELAY": ARGS.relay, "TZ": "ORV-2"})
        self.assertEqual(res.returncode, 0, res.stderr)
        deadline_wait(lambda: sub.events(f"{P}/ORVALDIX/watchdog"), what="the watchdog message")
        w = sub.events(f"{P}/ORVALDIX/watchdog")[0]
        self.assertEqual((w["module"], w["alarm"]), ("ORVALDIX", 5000))
        self.assertTrue(w["id"].startswith(f"{SITE}/ORVALDIX-watchdog-"))
        srv = StatusServer(sock, [("ORVALDIX", "open", True)])
        self.addCleanup(srv.close)
        deadline_wait(lambda: sub.payloads(link)[-1:] == [b"ON"], what="link ON when the panel is back")
        retained = [m for m in sub.messages(link)]
        self.assertTrue(retained)


    def event_ids(self, sub):
        return [e["id"] for e in sub.events(f"{P}/ORVALDIX/event")]

    def test_broker_that_lost_its_state_gets_the_rows_again(self):
        broker = Broker({"relay": PASSWORD, "reader": "reader-pw"}, persistent=False)
        self.addCleanup(broker.close)
        cid = f"test-away-{os.getpid()}-{time.monotonic_ns()}"
        sub = Subscriber(broker, "reader", "reader-pw", "orvaldix/+/+/event", client_id=cid)
        self.addCleanup(sub.close)
        site = self.make_site(self.mqtt_conf(broker))
        r = self.relay(site)
        r.start()
        ids = [self.add_event(r, site, 0)]
        deadline_wait(lambda: ids[0] in self.event_ids(sub), what="the first event")
        sub.close()  # away: the broker holds what comes for its session
        ids += [self.add_event(r, site, n) for n in range(1, 11)]
        deadline_wait(lambda: "mqtt: 0 waiting" in r.status().stdout.decode(),
                      what="every row confirmed by the broker")
        # The subscriber comes back before the relay does, so that what the
        # relay sends again has a session to go to.
        r.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: r.proc.poll() is None and r.proc.send_signal(signal.SIGCONT))
        broker.stop()
        self.assertTrue(broker.start(), broker.log())
        back = Subscriber(broker, "reader", "reader-pw", "orvaldix/+/+/event", client_id=cid)
        self.addCleanup(back.close)
        r.proc.send_signal(signal.SIGCONT)
        deadline_wait(lambda: set(ids) <= set(self.event_ids(back)), seconds=180,
                      what="every row delivered again")
        self.assertEqual(first_seen_order(self.event_ids(back)), ids)
        warning = [l for l in r.log().splitlines() if "came back new" in l]
        self.assertTrue(warning, r.log())
        self.assertIn("warning: mqtt: ", warning[0])
        self.assertIn("persistence true", warning[0])
        deadline_wait(lambda: "mqtt: 0 waiting" in r.status().stdout.decode(), what="the cursor")

    def test_rows_the_broker_or_mqtt_refuse_are_parked(self):
        # legend, the broker's extra settings, the refused row's add
        # arguments (n, module, text), what the relay says of it.
        cases = [
            ("larger than the broker's message_size_limit", "message_size_limit 400\n",
             dict(text="Melder " + "x" * 1000), "larger than its message_size_limit"),
            ("a 70,000-character module name: no MQTT topic", "",
             dict(module="M" * 70000), "MQTT carries at most 65535"),
        ]
        for legend, extra, refused, words in cases:
            with self.subTest(legend):
                b = Broker({"relay": PASSWORD, "reader": "reader-pw"}, extra=extra)
                self.addCleanup(b.close)
                sub = self.subscriber(b, "orvaldix/#")
                site = self.make_site(self.mqtt_conf(b))
                r = self.relay(site)
                r.start()
                before = self.add_event(r, site, 0)
                deadline_wait(lambda: before in self.event_ids(sub), what="the first event")
                bad = self.add_event(r, site, 1, **refused)
                later = [self.add_event(r, site, n) for n in range(2, 7)]
                deadline_wait(lambda: set(later) <= set(self.event_ids(sub)),
                              what="the 5 events after the refused one")
                self.assertEqual(self.event_ids(sub), [before] + later)
                self.assertNotIn(bad, [p.decode(errors="replace")[:200] for p in
                                       sub.payloads(f"{P}/{refused.get('module', 'ORVALDIX')}/event")])
                deadline_wait(lambda: "mqtt: 0 waiting, 1 parked" in r.status().stdout.decode(),
                              what="the cursor past the parked row")
                status = r.status().stdout.decode()
                self.assertIn(words, status)
                self.assertIn("parked, not tried again", status)
                self.assertIn(words, r.log())
                self.assertLess(len(r.log()), 20000, "the 70,000 characters in the journal")
                r.stop()

    def test_credentials_mended_while_it_runs(self):
        broker = self.broker()
        sub = self.subscriber(broker, "orvaldix/+/+/event")
        conf = self.mqtt_conf(broker)
        pw = next(l.split("=", 1)[1] for l in conf if l.startswith("MQTT_PASSWORD_FILE="))
        os.unlink(pw)
        site = self.make_site(conf)
        r = self.relay(site)
        r.start()
        ident = self.add_event(r, site, 0)
        # legend, the password file's text (None: no file), what status names.
        for legend, text, words in [
                ("no password file at the start", None, "cannot read the MQTT password from"),
                ("a wrong password", "wrong\n", "refused the connection: "),
                ("the password mended", PASSWORD + "\n", None)]:
            with self.subTest(legend):
                if text is not None:
                    with open(pw, "w") as f:
                        f.write(text)
                if words is None:
                    deadline_wait(lambda: ident in self.event_ids(sub), what="the event")
                    deadline_wait(lambda: "mqtt: 0 waiting" in r.status().stdout.decode(),
                                  what="the cursor")
                    continue
                deadline_wait(lambda: words in r.status().stdout.decode(), what=legend)
                status = r.status().stdout.decode()
                self.assertIn("MQTT_PASSWORD_FILE", status)
                self.assertIn("mqtt: 1 waiting", status)
                self.assertIsNone(r.proc.poll(), "the relay ended")
        self.assertNotIn("No error", r.log())
        self.assertNotIn("cannot reach", r.log())

    def test_tls_file_missing_is_said_and_tried_again(self):
        broker = self.broker()
        d = tempfile.mkdtemp(prefix="orvaldix-relay-tls-")
        self.addCleanup(shutil.rmtree, d, True)
        ca = os.path.join(d, "ca.pem")
        site = self.make_site(self.mqtt_conf(broker, f"MQTT_CA_FILE={ca}"))
        r = self.relay(site)
        r.start()
        deadline_wait(lambda: f"cannot read MQTT_CA_FILE='{ca}'" in r.status().stdout.decode(),
                      what="the missing CA named")
        tries = r.log().count("MQTT_CA_FILE")
        os.mkdir(ca)  # a folder in the file's place: another cause, said again
        deadline_wait(lambda: f"MQTT_CA_FILE='{ca}' is not a file" in r.log(), what="the next try")
        self.assertGreater(r.log().count("MQTT_CA_FILE"), tries)
        self.assertIsNone(r.proc.poll(), "the relay ended")

    def test_broker_of_mqtt_311_alone(self):
        broker = self.broker()
        old = Mqtt311Only(broker)
        self.addCleanup(old.close)
        sub = self.subscriber(broker, "orvaldix/+/+/event")
        conf = [l for l in self.mqtt_conf(broker) if not l.startswith("MQTT_PORT=")]
        site = self.make_site(conf + [f"MQTT_PORT={old.port}"])
        r = self.relay(site)
        r.start()
        ident = self.add_event(r, site, 0)
        deadline_wait(lambda: ident in self.event_ids(sub), what="the event over MQTT 3.1.1")
        self.assertEqual(old.refused, 1)
        self.assertIn("does not speak MQTT 5; speaking MQTT 3.1.1", r.log())
        self.assertNotIn("refused the connection", r.log())

    def test_refused_by_the_acl_is_tried_again(self):
        d = tempfile.mkdtemp(prefix="orvaldix-relay-acl-")
        self.addCleanup(shutil.rmtree, d, True)
        acl = os.path.join(d, "acl")
        rules = ("user relay\ntopic readwrite orvaldix/+/status\ntopic readwrite orvaldix/+/+/link\n"
                 "topic readwrite orvaldix/+/+/pending\ntopic readwrite homeassistant/#\n")
        with open(acl, "w") as f:
            f.write(rules + "user reader\ntopic read #\n")
        os.chmod(d, 0o755)
        os.chmod(acl, 0o644)
        b = Broker({"relay": PASSWORD, "reader": "reader-pw"}, extra=f"acl_file {acl}\n")
        self.addCleanup(b.close)
        sub = self.subscriber(b, "orvaldix/+/+/event")
        site = self.make_site(self.mqtt_conf(b))
        r = self.relay(site)
        r.start()
        ids = [self.add_event(r, site, n) for n in range(3)]
        deadline_wait(lambda: "Not authorized (0x87)" in r.status().stdout.decode(),
                      what="the refusal in status")
        status = r.status().stdout.decode()
        self.assertIn("mqtt: 3 waiting", status)
        self.assertIn("acl_file", status)
        self.assertIn("0 parked", status)
        self.assertEqual(self.event_ids(sub), [])
        with open(acl, "w") as f:
            f.write(rules + "topic write orvaldix/+/+/event\nuser reader\ntopic read #\n")
        b.proc.send_signal(signal.SIGHUP)  # mosquitto reads its ACL again
        deadline_wait(lambda: set(ids) <= set(self.event_ids(sub)), what="the rows once allowed")
        self.assertEqual(first_seen_order(self.event_ids(sub)), ids)
        deadline_wait(lambda: "mqtt: 0 waiting, 0 parked" in r.status().stdout.decode(),
                      what="the cursor")

# ---- Webhook ---------------------------------------------------------------------

SECRET = "hook-secret-0123456789"


class WebhookTest(SiteCase):
    def hook_site(self, url, *extra):
        d = tempfile.mkdtemp(prefix="orvaldix-relay-secret-")
        self.addCleanup(shutil.rmtree, d, True)
        secret = os.path.join(d, "webhook.secret")
        with open(secret, "w") as f:
            f.write(SECRET + "\n")
        return self.make_site(["RELAY_SINKS=webhook", f"WEBHOOK_URL={url}",
                               f"WEBHOOK_SECRET_FILE={secret}", "WEBHOOK_RETRY_MAX=1", *extra])

    def receiver(self, answers, tls=None):
        rcv = Receiver(answers, tls)
        self.addCleanup(rcv.stop)
        return rcv

    def bodies(self, rcv):
        return [json.loads(body) for _, _, _, body in rcv.requests]

    def test_retry_park_signature(self):
        # 503 three times (a deploy), then 200; the 2nd event is refused for
        # good (400) and parked; the 3rd goes after it.
        rcv = self.receiver([503, 503, 503, 200, 400, 200])
        site = self.hook_site(rcv.url())
        r = self.relay(site)
        r.start()
        ids = [self.add_event(r, site, n) for n in range(3)]
        deadline_wait(lambda: len(rcv.requests) >= 6, what="the six requests")
        bodies = [b["id"] for b in self.bodies(rcv)]
        self.assertEqual(bodies, [ids[0]] * 4 + [ids[1], ids[2]])
        for _, path, headers, body in rcv.requests:
            self.assertEqual(path, "/hook/events")
            self.assertEqual(headers["Content-Type"], "application/json")
            self.assertEqual(headers["Idempotency-Key"], json.loads(body)["id"])
            # The receiver's check, as the README shows it.
            expect = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
            self.assertTrue(hmac.compare_digest(headers["X-Signature"], expect))
        deadline_wait(lambda: "webhook: 0 waiting, 1 parked" in r.status().stdout.decode(),
                      what="the status")
        self.assertIn("HTTP 400", r.status().stdout.decode())
        deadline_wait(lambda: "parked" in r.log(), what="the parked row in the relay's log")
        metrics = r.status("--metrics").stdout.decode()
        self.assertIn(f'orvaldix_relay_parked_rows{{site="{SITE}",sink="webhook"}} 1', metrics)
        self.assertIn(f'orvaldix_relay_waiting_rows{{site="{SITE}",sink="webhook"}} 0', metrics)
        # Every series carries the site, so that two sites in one Prometheus stay apart.
        series = [l for l in metrics.splitlines() if l and not l.startswith("#")]
        self.assertTrue(series)
        self.assertEqual([l for l in series if f'site="{SITE}"' not in l], [])

    def test_one_sink_down_holds_back_no_other(self):
        rcv = self.receiver([200])
        site = self.hook_site(rcv.url(), "RELAY_SINKS=mqtt,webhook", "MQTT_HOST=127.0.0.1",
                              "MQTT_PORT=9", "MQTT_RECONNECT_MAX=1")
        r = self.relay(site)
        r.start()
        ids = [self.add_event(r, site, n) for n in range(5)]
        deadline_wait(lambda: [b["id"] for b in self.bodies(rcv)] == ids, what="the webhook's deliveries")
        # The webhook may be through before the MQTT sink has tried its first
        # connection: its error is waited for, not expected at once.
        deadline_wait(lambda: "cannot reach the broker" in r.status().stdout.decode() and
                      "webhook: 0 waiting" in r.status().stdout.decode(),
                      what="the MQTT sink's error and the webhook's cursor in the status")
        self.assertIn("mqtt: 5 waiting", r.status().stdout.decode())

    def test_tls_is_verified(self):
        ctx, cert = tls_server_context(self, "orvaldix-relay-tls-")
        rcv = self.receiver([200], tls=ctx)
        site = self.hook_site(rcv.url(scheme="https"))
        r = self.relay(site)
        r.start()
        self.add_event(r, site, 0)
        deadline_wait(lambda: "certificate" in r.status().stdout.decode().lower() or
                      "ssl" in r.status().stdout.decode().lower(), what="the refused certificate")
        self.assertEqual(rcv.requests, [])
        r.stop()
        with open(os.path.join(site, "handoff.conf"), "a") as f:
            f.write(f"WEBHOOK_CA_FILE={cert}\n")
        r.start()
        deadline_wait(lambda: len(rcv.requests) == 1, what="the delivery with the CA trusted")

    def hook_status(self, r):
        """The webhook's line of `status`."""
        out = r.status().stdout.decode()
        return next((l for l in out.splitlines() if l.startswith("webhook:")), out)

    def delivered_in_order(self, rcv, ids):
        """Each row once answered 200, in order: the requests' ids with the
        tries again of one row taken as one."""
        seen = [b["id"] for b in self.bodies(rcv)]
        return [i for n, i in enumerate(seen) if n == 0 or seen[n - 1] != i] == ids

    def test_site_made_answers_are_tried_again(self):
        # Answers the site mends (a token, a path, a URL that moved) never park
        # a row: tried again until the receiver takes it, the setting to mend
        # named in the journal and by status while it lasts.
        cases = [
            ("an expired token", 401, {}, "the webhook answers 401", "check WEBHOOK_TOKEN_FILE"),
            ("a token without the right", 403, {}, "the webhook answers 403", "check WEBHOOK_TOKEN_FILE"),
            ("a path that moved", 404, {}, "the webhook answers 404", "check WEBHOOK_URL"),
            ("http to https", 302, {"Location": "/moved"}, "the webhook redirects to http://127.0.0.1:",
             "/moved (302): set WEBHOOK_URL to it"),
            ("a temporary redirect", 307, {"Location": "/moved"}, "the webhook redirects to", "(307)"),
            ("a method the endpoint lacks", 405, {}, "the webhook answers 405", "check WEBHOOK_URL"),
        ]
        for legend, code, headers, words, setting in cases:
            with self.subTest(legend):
                # The bad answer repeats until the test has seen its words.
                rcv = self.receiver([(code, headers)])
                site = self.hook_site(rcv.url())
                r = self.relay(site)
                started = time.monotonic()
                r.start()
                ids = [self.add_event(r, site, n) for n in range(3)]
                deadline_wait(lambda: len(rcv.requests) >= 3, what="three tries of the first row")
                deadline_wait(lambda: words in self.hook_status(r) and setting in self.hook_status(r),
                              what=f"the status naming {setting}")
                self.assertIn(words, r.log())
                self.assertIn(setting, r.log())
                # Said when it starts, then at most once a minute (however
                # long this slow machine took for the tries).
                tries = len(rcv.requests)
                said = r.log().count(words)
                self.assertLessEqual(said, 1 + int(time.monotonic() - started) // 60, r.log())
                self.assertLess(said, tries)
                rcv.answers = [200]
                deadline_wait(lambda: self.delivered_in_order(rcv, ids), what="every row, in order")
                self.assertGreaterEqual(tries, 3)
                # A redirect is never followed: every try went to the URL set, as a POST.
                self.assertEqual({(m, p) for m, p, _, _ in rcv.requests}, {("POST", "/hook/events")})
                deadline_wait(lambda: "delivering again" in r.log(), what="the mending in the journal")
                # The receiver may have the last row a moment before the
                # relay has moved its cursor past it.
                deadline_wait(lambda: "webhook: 0 waiting, 0 parked" in self.hook_status(r),
                              what="the cursor past every row")
                self.assertNotIn("last error", self.hook_status(r))
                r.stop()

    def test_payload_answers_park_and_the_next_goes(self):
        # Each refused row parked at its first answer; the row after it goes.
        codes = [400, 413, 415, 422]
        answers = [a for c in codes for a in (c, 200)]
        rcv = self.receiver(answers)
        site = self.hook_site(rcv.url())
        r = self.relay(site)
        r.start()
        ids = [self.add_event(r, site, n) for n in range(len(answers))]
        deadline_wait(lambda: len(rcv.requests) >= len(answers), what="a request for every row")
        self.assertEqual([b["id"] for b in self.bodies(rcv)], ids)
        deadline_wait(lambda: f"webhook: 0 waiting, {len(codes)} parked" in self.hook_status(r),
                      what="the parked rows in the status")
        for n, code in enumerate(codes):
            with self.subTest(code=code):
                self.assertIn(f"HTTP {code} for {ids[2 * n]}: the receiver refuses the payload", r.log())
        db = sqlite3.connect(os.path.join(site, "relay.sqlite"), timeout=60)
        parked = db.execute("SELECT e.name FROM parked p JOIN events e USING (seq) ORDER BY seq").fetchall()
        db.close()
        self.assertEqual([f"{SITE}/ORVALDIX-{n}" for (n,) in parked], ids[0::2])

    def test_secret_files_mended_while_running(self):
        # A secret that cannot be read sends nothing, is named with its
        # setting, and is read again before each try: mending the file is
        # enough, the relay is not started again.
        ctx, cert = tls_server_context(self, "orvaldix-relay-tls-")
        cases = [
            ("a token file not there yet", "WEBHOOK_TOKEN_FILE", "webhook.token", "No such file",
             b"tok-4711\n", False),
            ("an empty signing secret", "WEBHOOK_SECRET_FILE", "webhook.secret", "is empty",
             SECRET.encode() + b"\n", False),
            ("a private CA file not there yet", "WEBHOOK_CA_FILE", "ca.pem", "check WEBHOOK_CA_FILE", None, True),
        ]
        for legend, setting, name, words, content, tls in cases:
            with self.subTest(legend):
                rcv = self.receiver([200], tls=ctx if tls else None)
                d = tempfile.mkdtemp(prefix="orvaldix-relay-secret-")
                self.addCleanup(shutil.rmtree, d, True)
                path = os.path.join(d, name)
                if setting == "WEBHOOK_SECRET_FILE":
                    open(path, "w").close()
                site = self.hook_site(rcv.url(scheme="https" if tls else "http"), f"{setting}={path}")
                r = self.relay(site)
                r.start()
                ids = [self.add_event(r, site, n) for n in range(2)]
                deadline_wait(lambda: setting in self.hook_status(r) and words in self.hook_status(r),
                              what=f"the status naming {setting}")
                self.assertIn(setting, r.log())
                self.assertIsNone(r.proc.poll())
                if not tls:
                    self.assertEqual(rcv.requests, [])
                if content is None:
                    shutil.copy(cert, path)
                else:
                    with open(path, "wb") as f:
                        f.write(content)
                deadline_wait(lambda: self.delivered_in_order(rcv, ids), what="the rows once the file is mended")
                self.assertEqual(r.runs, 1)
                headers = rcv.requests[-1][2]
                if setting == "WEBHOOK_TOKEN_FILE":
                    self.assertEqual(headers["Authorization"], "Bearer tok-4711")
                body = rcv.requests[-1][3]
                expect = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
                self.assertEqual(headers["X-Signature"], expect)
                deadline_wait(lambda: "last error" not in self.hook_status(r), what="the status mended")
                self.assertIn("delivering again", r.log())
                r.stop()


# ---- Standard Webhooks: the receivers' own library checks each request -------------

# The library's version these tests verify with, installed at run time into
# the build tree (main()).
STANDARDWEBHOOKS = "standardwebhooks@1.4.2"


def readme_check(secret_line, headers, body, now=None, tolerance=300):
    """A receiver's check in Python as the README shows it: the key from the
    secret file's line, the timestamp within the tolerance, the signature
    over id, timestamp and the raw body compared in constant time."""
    now = time.time() if now is None else now
    if secret_line.startswith("whsec_"):
        key = base64.b64decode(secret_line[len("whsec_"):], validate=True)
    else:
        key = secret_line.encode()
    msg_id, stamp = headers["webhook-id"], headers["webhook-timestamp"]
    if abs(now - int(stamp)) > tolerance:
        return False
    mac = hmac.new(key, f"{msg_id}.{stamp}.".encode() + body, hashlib.sha256).digest()
    expected = "v1," + base64.b64encode(mac).decode()
    return any(hmac.compare_digest(s, expected) for s in headers["webhook-signature"].split())


def lower(headers):
    return {k.lower(): v for k, v in headers.items()}


def whsec(key):
    return "whsec_" + base64.b64encode(key).decode()


class StandardWebhooksTest(SiteCase):
    # The webhook group's parts, without its tests.
    receiver = WebhookTest.receiver
    bodies = WebhookTest.bodies
    hook_status = WebhookTest.hook_status
    delivered_in_order = WebhookTest.delivered_in_order

    def secret_site(self, url, line):
        d = tempfile.mkdtemp(prefix="orvaldix-relay-secret-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "webhook.secret")
        with open(path, "w", encoding="utf-8") as f:
            f.write(line + "\n")
        site = self.make_site(["RELAY_SINKS=webhook", f"WEBHOOK_URL={url}",
                               f"WEBHOOK_SECRET_FILE={path}", "WEBHOOK_RETRY_MAX=1"])
        return site, path

    def library(self, cases):
        """Each case (legend, secret line, headers, body, the receiver's clock
        or None) checked by the library, with the secret as the README tells
        a receiver to pass it: {legend: (verified, the library's words)}."""
        table = [{"legend": legend, "raw": not line.startswith("whsec_"),
                  "secret": line if line.startswith("whsec_")
                  else base64.b64encode(line.encode()).decode(),
                  "headers": headers, "body": base64.b64encode(body).decode(), "now": now}
                 for legend, line, headers, body, now in cases]
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "verify_standard_webhooks.js")
        res = subprocess.run(["node", script, ARGS.npm_prefix], input=json.dumps(table).encode(),
                             capture_output=True, timeout=300)
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        return {r["legend"]: (r["verified"], r["error"]) for r in json.loads(res.stdout)}

    def test_the_library_verifies_and_refuses(self):
        # legend, the secret file's line.
        secrets = [("a whsec_ secret: the base64 of 32 random bytes", whsec(os.urandom(32))),
                   ("a raw secret: the line's bytes are the key", SECRET),
                   ("a raw secret with letters beyond ASCII (UTF-8)", "geheim-\u00e4\u00f6\u00fc-4711")]
        for legend, line in secrets:
            with self.subTest(legend):
                self.check_deliveries(line)

    def check_deliveries(self, line):
        # The first row is refused (503) until a try came two seconds after
        # its first: the try delivered (that one or a later) carries its own time.
        rcv = self.receiver([503])
        site, _ = self.secret_site(rcv.url(), line)
        r = self.relay(site)
        before = int(time.time())
        r.start()
        ids = [self.add_event(r, site, n) for n in range(2)]
        deadline_wait(lambda: rcv.requests, what="the first try")
        first = lower(rcv.requests[0][2])
        deadline_wait(lambda: int(lower(rcv.requests[-1][2])["webhook-timestamp"]) >=
                      int(first["webhook-timestamp"]) + 2, what="a try two seconds after the first")
        rcv.answers = [200]
        deadline_wait(lambda: self.delivered_in_order(rcv, ids), what="both rows delivered")
        after = time.time()
        requests = [(lower(h), body) for _, _, h, body in rcv.requests]
        for h, body in requests:
            self.assertEqual(h["webhook-id"], json.loads(body)["id"])
            self.assertEqual(h["idempotency-key"], h["webhook-id"])
            self.assertTrue(before - 1 <= int(h["webhook-timestamp"]) <= after + 1, h)
            self.assertTrue(h["webhook-signature"].startswith("v1,"), h)
            # The signature receivers had before stays as it was.
            expect = "sha256=" + hmac.new(line.encode(), body, hashlib.sha256).hexdigest()
            self.assertEqual(h["x-signature"], expect)
        tries = [h for h, body in requests if h["webhook-id"] == ids[0]]
        self.assertGreaterEqual(len(tries), 2)
        self.assertGreaterEqual(int(tries[-1]["webhook-timestamp"]), int(first["webhook-timestamp"]) + 2)
        captured, body = requests[0]
        stamp = int(captured["webhook-timestamp"])
        wrong = whsec(os.urandom(32)) if line.startswith("whsec_") else line + "x"
        # legend, secret, headers, body, the receiver's clock; verified.
        cases = [(f"delivery {n} as received", line, h, b, None, True) for n, (h, b) in enumerate(requests)]
        cases += [
            ("the captured try, checked when it came", line, captured, body, stamp, True),
            ("the captured try replayed 10 minutes later", line, captured, body, stamp + 600, False),
            ("the body changed by one byte", line, captured, body.replace(b"Melder", b"Melden"), stamp, False),
            ("checked with another secret", wrong, captured, body, stamp, False),
        ]
        verdicts = self.library([c[:5] for c in cases])
        for legend, secret, headers, data, now, verified in cases:
            with self.subTest(legend):
                self.assertEqual(verdicts[legend][0], verified, verdicts[legend])
                self.assertEqual(readme_check(secret, headers, data, now), verified)
        self.assertIn("too old", verdicts["the captured try replayed 10 minutes later"][1])
        r.stop()

    def test_the_id_is_the_events_own(self):
        # A second, different event under a stored name (the clock set back)
        # has an id of its own; a receiver deduplicating on the headers keeps it.
        rcv = self.receiver([200])
        site, _ = self.secret_site(rcv.url(), SECRET)
        r = self.relay(site)
        for text, mtime in [(b"Brand Halle 1", MTIME), (b"Ruhe", MTIME + 1)]:
            self.write(site, f"LOG/{NAME}.MSG", msg_file(text), mtime)
            self.write(site, f"LOG/{NAME}.ALR", alr_file(8000, text), mtime)
            self.assertEqual(r.add("ORVALDIX", "8000", f"./LOG/{NAME}.MSG", NAME).returncode, 0)
        r.start()
        deadline_wait(lambda: len(rcv.requests) >= 2, what="both deliveries")
        got = [(lower(h)["webhook-id"], lower(h)["idempotency-key"]) for _, _, h, _ in rcv.requests]
        self.assertEqual(got, [(f"{SITE}/ORVALDIX-{NAME}",) * 2, (f"{SITE}/ORVALDIX-{NAME}-2",) * 2])

    def test_a_whsec_secret_that_is_not_base64_is_named(self):
        # The libraries refuse such a secret: nothing is signed with a key the
        # receiver cannot have; mending the file is enough.
        good = whsec(os.urandom(24))
        cases = [("not base64", "whsec_hook-secret!"),
                 ("base64 without its padding", whsec(b"sixteen bytes ok").rstrip("=")),
                 ("base64 whose last letter has stray bits", whsec(bytes(16))[:-3] + "B=="),
                 ("nothing after the prefix", "whsec_")]
        for legend, line in cases:
            with self.subTest(legend):
                rcv = self.receiver([200])
                site, path = self.secret_site(rcv.url(), line)
                r = self.relay(site)
                r.start()
                ids = [self.add_event(r, site, 0)]
                deadline_wait(lambda: "not padded base64" in self.hook_status(r), what="the status")
                self.assertIn("check WEBHOOK_SECRET_FILE", self.hook_status(r))
                self.assertIn("WEBHOOK_SECRET_FILE", r.log())
                self.assertEqual(rcv.requests, [])
                with open(path, "w") as f:
                    f.write(good + "\n")
                deadline_wait(lambda: self.delivered_in_order(rcv, ids), what="the row once mended")
                _, _, headers, body = rcv.requests[-1]
                verdict = self.library([("mended", good, lower(headers), body, None)])["mended"]
                self.assertTrue(verdict[0], verdict)
                r.stop()


# ---- The whole way: panel-sim, the real host, relay.BAT, the relay, the broker -------


class HostTest(SiteCase):
    def test_panel_event_reaches_the_broker_through_the_outbox(self):
        for f in (ARGS.host, ARGS.module, ARGS.panel_sim):
            if not f or not os.path.exists(f):
                self.skipTest(f"the built host, module and panel-sim are needed (missing: {f})")
        broker = self.broker()
        sub = self.subscriber(broker, "orvaldix/+/+/event")
        site = self.make_site(self.mqtt_conf(broker, "PANEL_CHARSET=CP850"))
        shutil.copy(os.path.join(ARGS.source, "packaging/handoff/relay.BAT"),
                    os.path.join(site, "ORVALDIX.BAT"))
        shutil.copy(ARGS.module, os.path.join(site, "ORVALDIX.so"))
        self.write(site, "ORVALDIX.INI", b"[Config]\n[WatchDog]\nWatchDogActive=0\n")
        self.write(site, "panel.script", b"1 alarm 12 Brand|Halle 3|\\x84 OG\n1 alarm 13 Wasser|Keller|x\n")
        run = PanelRun(site)
        self.addCleanup(run.stop)
        self.assertTrue(run.start_panel(ARGS.panel_sim, os.path.join(site, "panel.script")), run.log())
        # The broker is away when the events come: the outbox holds them.
        broker.stop()
        run.start_host(ARGS.host, os.path.join(site, "ORVALDIX.so"),
                       {**os.environ, "TZ": "ORV-2", "ORVALDIX_RELAY": ARGS.relay})

        def both_stored():
            return os.path.exists(os.path.join(site, "relay.sqlite")) and len(self.rows(site)) == 2
        try:
            deadline_wait(both_stored, what="both events in the outbox")
        except AssertionError:
            raise AssertionError("not stored; the host and panel-sim said:\n" + run.log())
        r = self.relay(site)
        r.start()
        self.assertTrue(broker.start(), broker.log())
        deadline_wait(lambda: len({e["id"] for e in sub.events(f"{P}/ORVALDIX/event")}) == 2,
                      what="both events at the subscriber")
        # The two batch files may run at the same time, and either add may
        # finish first: the panel's order is the names'.
        events = sorted(sub.events(f"{P}/ORVALDIX/event"), key=lambda e: e["name"])
        self.assertIn("Brand", events[0]["text"])
        self.assertIn("\u00e4 OG", events[0]["text"])  # CP850's a-umlaut from the panel
        self.assertIn("Wasser", events[-1]["text"])
        self.check_times(site, events)

    def check_times(self, site, events):
        for e in events:
            self.assertEqual(e["id"], f"{SITE}/ORVALDIX-" + e["name"])
            mtime = os.stat(os.path.join(site, e["path"])).st_mtime
            self.assertEqual(e["time"], iso(int(mtime)))

    def test_host_killed_between_ack_and_add(self):
        # The batch file kills the host before the add: the event is
        # acknowledged and on disk, and nothing ran for it. The relay finds
        # its .ALR and delivers it, under the site's one module.
        for f in (ARGS.host, ARGS.module, ARGS.panel_sim):
            if not f or not os.path.exists(f):
                self.skipTest(f"the built host, module and panel-sim are needed (missing: {f})")
        broker = self.broker()
        sub = self.subscriber(broker, "orvaldix/+/+/event")
        site = self.make_site(self.mqtt_conf(broker, "RELAY_RECONCILE_SECONDS=1"))
        self.write(site, "ORVALDIX.BAT", b"#!/bin/sh\nkill -9 $PPID\n")
        # The relay's outbox is there before the host runs (the service
        # started with the site): the event is newer than what it has seen.
        r = self.relay(site)
        self.outbox_of_long_standing(r, site, 3600)
        shutil.copy(ARGS.module, os.path.join(site, "ORVALDIX.so"))
        self.write(site, "ORVALDIX.INI", b"[Config]\n[WatchDog]\nWatchDogActive=0\n")
        self.write(site, "panel.script", b"1 alarm 12 Brand|Halle 3|OG\n")
        run = PanelRun(site)
        self.addCleanup(run.stop)
        self.assertTrue(run.start_panel(ARGS.panel_sim, os.path.join(site, "panel.script")), run.log())
        host = run.start_host(ARGS.host, os.path.join(site, "ORVALDIX.so"), {**os.environ, "TZ": "ORV-2"})
        host.wait(120)
        self.assertEqual(host.returncode, -signal.SIGKILL)
        alrs = [f for f in os.listdir(os.path.join(site, "LOG")) if f.endswith(".ALR")]
        self.assertEqual(len(alrs), 1, os.listdir(os.path.join(site, "LOG")))
        r.start()
        deadline_wait(lambda: sub.events(f"{P}/ORVALDIX/event"), what="the event found in LOG")
        e = sub.events(f"{P}/ORVALDIX/event")[0]
        self.assertEqual(e["name"] + ".ALR", alrs[0])
        self.assertEqual(e["path"], f"./LOG/{alrs[0]}")
        self.assertIn("Brand", e["text"])
        self.assertEqual(e["key"], 8000)
        self.assertIn("its add did not run", r.log())
        self.check_times(site, [e])




def install_standardwebhooks():
    """The pinned library in ARGS.npm_prefix (under the build tree, never the
    source tree), installed unless it is there already: "" or why not."""
    for t in ("node", "npm"):
        if shutil.which(t) is None:
            return f"{t} is not installed (Debian: apt-get install nodejs npm)"
    if not ARGS.npm_prefix:
        return "no --npm-prefix to install standardwebhooks into"
    name, version = STANDARDWEBHOOKS.split("@")
    try:
        with open(os.path.join(ARGS.npm_prefix, "node_modules", name, "package.json")) as f:
            if json.load(f).get("version") == version:
                return ""
    except (OSError, ValueError):
        pass
    try:
        res = subprocess.run(["npm", "install", "--prefix", ARGS.npm_prefix, "--no-save",
                              "--no-package-lock", "--no-audit", "--no-fund", STANDARDWEBHOOKS],
                             capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return f"npm install {STANDARDWEBHOOKS} did not finish within 600 s"
    if res.returncode != 0:
        said = [l for l in res.stderr.decode(errors="replace").splitlines() if l.strip(" npmerror")]
        return f"npm install {STANDARDWEBHOOKS} failed (exit {res.returncode}): " + " / ".join(said[:2])
    return ""


# ---- A relay that does not run, a sink that is down: seen --------------------------

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def metric_samples(text):
    """{(name, ((label, value), ...)): value} of Prometheus's text format;
    every series carries the site, which the keys leave out."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise AssertionError(f"not a sample: {line!r}")
        found = LABEL.findall(m.group(2) or "")
        if ("site", SITE) not in found:
            raise AssertionError(f"a series without site={SITE!r}: {line!r}")
        labels = tuple(sorted(l for l in found if l[0] != "site"))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def metrics_problems(text):
    """What Prometheus's own parser (prometheus_client) or promtool finds
    wrong with `text`; None when neither is here."""
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        text_string_to_metric_families = None
    if text_string_to_metric_families:
        try:
            families = list(text_string_to_metric_families(text))
        except ValueError as e:
            return str(e)
        missing = [f.name for f in families if not f.documentation]
        return f"no HELP for {missing}" if missing else ""
    if shutil.which("promtool"):
        res = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                             capture_output=True, timeout=120)
        return "" if res.returncode == 0 else res.stdout.decode() + res.stderr.decode()
    return None


class SeenTest(SiteCase):
    def metrics(self, r):
        """`status --metrics`: (its exit code, its samples), the text checked
        by Prometheus's parser where one is here."""
        res = r.status("--metrics")
        text = res.stdout.decode()
        problems = metrics_problems(text)
        self.assertFalse(problems, text)
        for name in ("orvaldix_relay_up", "orvaldix_relay_sink_connected",
                     "orvaldix_relay_delivered_total", "orvaldix_relay_waiting_rows",
                     "orvaldix_relay_oldest_waiting_seconds", "orvaldix_relay_parked_rows",
                     "orvaldix_relay_last_delivery_timestamp_seconds"):
            self.assertIn(f"# HELP {name} ", text)
            self.assertIn(f"# TYPE {name} ", text)
        return res.returncode, metric_samples(text)

    def seen(self, r, rc, up, connected):
        """True once status exits `rc` and its metrics say `up` and, for the
        MQTT sink, `connected` (None: no sample)."""
        got, samples = self.metrics(r)
        text = r.status()
        return (got == rc and text.returncode == rc and
                samples.get(("orvaldix_relay_up", ())) == up and
                samples.get(("orvaldix_relay_sink_connected", (("sink", "mqtt"),))) == connected)

    def test_status_tells_whether_a_relay_runs(self):
        broker = self.broker()
        sub = self.subscriber(broker, f"{P}/+/event")
        site = self.make_site(self.mqtt_conf(broker))
        r = self.relay(site)
        db = os.path.join(site, "relay.sqlite")

        added = []

        def running():
            r.start()
            added.append(self.add_event(r, site, len(added)))

        def sigkilled():
            running()
            deadline_wait(lambda: self.seen(r, 0, 1, 1), what="the relay connected")
            r.kill()
            # What the killed relay recorded stays: only `up` tells it is stale.
            with sqlite3.connect(db, timeout=60) as c:
                self.assertEqual(c.execute("SELECT connected FROM sinks WHERE sink='mqtt'").fetchone(), (1,))

        # legend, what is done, exit code, orvaldix_relay_up, sink_connected, the relay's line.
        cases = [
            ("no outbox yet", lambda: None, 2, 0, None, "relay: not running on"),
            ("running, every row delivered", running, 0, 1, 1, "relay: running on"),
            ("stopped", r.stop, 2, 0, 0, "relay: not running on"),
            ("SIGKILLed while connected", sigkilled, 2, 0, 0, "relay: not running on"),
            ("started again", running, 0, 1, 1, "relay: running on"),
        ]
        for legend, step, rc, up, connected, line in cases:
            with self.subTest(legend):
                step()
                deadline_wait(lambda: self.seen(r, rc, up, connected), what=legend)
                self.assertIn(line, r.status().stdout.decode())
        # At least once: a row the killed relay had sent may come twice.
        self.assertEqual({e["id"] for e in sub.events(f"{P}/ORVALDIX/event")}, set(added))

    def test_a_status_while_a_relay_starts_does_not_stop_it(self):
        # A status tries the relay's lock, holding it for a moment; a relay
        # starting then must wait for it, not end as if another relay ran
        # (exit 3, which the unit does not restart).
        broker = self.broker()
        site = self.make_site(self.mqtt_conf(broker))
        r = self.relay(site)
        self.add_event(r, site, 0)
        lock_path = os.path.join(site, "relay.sqlite.lock")
        with open(lock_path, "a") as held:
            fcntl.flock(held, fcntl.LOCK_SH)
            r.start(wait=False)

            def trying():
                try:
                    return any(os.readlink(f"/proc/{r.proc.pid}/fd/{fd}") == lock_path
                               for fd in os.listdir(f"/proc/{r.proc.pid}/fd"))
                except OSError:
                    return r.proc.poll() is not None
            deadline_wait(lambda: trying() or r.proc.poll() is not None, what="the relay at its lock")
            fcntl.flock(held, fcntl.LOCK_UN)
        deadline_wait(lambda: "running on" in r.log() or r.proc.poll() is not None, what="the start")
        self.assertIsNone(r.proc.poll(), r.log())
        # A second relay on the outbox still ends, with exit 3 and the reason.
        second = subprocess.run([ARGS.relay, "run", "--site", site], capture_output=True, timeout=120)
        self.assertEqual(second.returncode, 3, second.stderr)
        self.assertIn("another relay runs", second.stderr.decode())

    def test_a_broker_away_is_seen(self):
        broker = self.broker()
        sub = self.subscriber(broker, f"{P}/+/event")
        site = self.make_site(self.mqtt_conf(broker))
        r = self.relay(site)
        r.start()
        modules = ["ORVALDIX", "ZWEI", "ORVALDIX"]
        added = []

        def add(count):
            for _ in range(count):
                n = len(added)
                added.append(self.add_event(r, site, n, module=modules[n % 3]))

        def delivered_as_got():
            """Every row added arrived, and each module's delivered_total is
            what the subscriber got of it."""
            got = {}
            for _, topic, payload in sub.messages():
                if topic.endswith("/event"):
                    module = json.loads(payload)["module"]
                    got[module] = got.get(module, 0) + 1
            _, samples = self.metrics(r)
            counted = {dict(l)["module"]: v for (name, l), v in samples.items()
                       if name == "orvaldix_relay_delivered_total" and dict(l)["sink"] == "mqtt"}
            return got == counted and sum(got.values()) >= len(added)

        add(3)
        deadline_wait(lambda: self.seen(r, 0, 1, 1) and delivered_as_got(), what="three delivered")
        broker.stop()
        deadline_wait(lambda: self.seen(r, 1, 1, 0), what="the sink disconnected, exit 1")
        add(3)
        status = r.status().stdout.decode()
        self.assertRegex(status, r"mqtt: 3 waiting, the oldest for \d+ s, 0 parked, disconnected for \d+ s")
        _, samples = self.metrics(r)
        self.assertEqual(samples[("orvaldix_relay_waiting_rows", (("sink", "mqtt"),))], 3)
        self.assertTrue(broker.start(), broker.log())
        deadline_wait(lambda: self.seen(r, 0, 1, 1) and delivered_as_got(), seconds=180,
                      what="the sink connected again, every row delivered and counted")
        self.assertRegex(r.status().stdout.decode(),
                         r"mqtt: 0 waiting, 0 parked, connected for \d+ s, 6 delivered, the last \d+ s ago")
        _, samples = self.metrics(r)
        last = samples[("orvaldix_relay_last_delivery_timestamp_seconds", (("sink", "mqtt"),))]
        self.assertLessEqual(abs(last - time.time()), 600)


    # legend, a line's text, its priority (3 error, 4 warning, 6 info).
    JOURNAL_CASES = [
        ("the start", "running on", 6),
        ("the broker away", "mqtt: cannot reach the broker", 4),
        ("the broker back", "mqtt: connected to", 6),
        ("a row MQTT cannot carry, parked", "parked, not tried again", 4),
        ("a second relay on the outbox", "another relay runs", 3),
        ("the stop", "ending on signal", 6),
    ]

    def journal_run(self, r, site, broker):
        """The relay through each case of JOURNAL_CASES."""
        r.start()
        self.add_event(r, site, 0)
        deadline_wait(lambda: self.seen(r, 0, 1, 1), what="the first row delivered")
        broker.stop()
        deadline_wait(lambda: "cannot reach the broker" in r.log(), what="the broker away")
        self.assertTrue(broker.start(), broker.log())
        deadline_wait(lambda: "connected to" in r.log(), what="the broker back")
        self.add_event(r, site, 1, module="M" * 70000)
        deadline_wait(lambda: "parked, not tried again" in r.log(), what="the row parked")
        second = subprocess.run([ARGS.relay, "run", "--site", site], stdout=subprocess.DEVNULL,
                                stderr=open(r.log_file, "ab"), env=r.env, timeout=120)
        self.assertEqual(second.returncode, 3)
        r.stop()

    def test_journal_lines_carry_their_priority(self):
        broker = self.broker()
        site = self.make_site(self.mqtt_conf(broker))
        log = os.path.join(site, "relay.log")
        open(log, "wb").close()
        st = os.stat(log)
        r = self.relay(site, env={"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
        self.journal_run(r, site, broker)
        # The parked row counts as parked, not as delivered.
        _, samples = self.metrics(r)
        self.assertEqual(samples[("orvaldix_relay_parked_rows", (("sink", "mqtt"),))], 1)
        self.assertEqual({dict(l)["module"]: v for (name, l), v in samples.items()
                          if name == "orvaldix_relay_delivered_total"}, {"ORVALDIX": 1})
        lines = r.log().splitlines()
        unmarked = [l for l in lines if not re.match(r"<[0-7]>orvaldix-relay: ", l)]
        self.assertEqual(unmarked, [], "every line carries a priority")
        for legend, text, priority in self.JOURNAL_CASES:
            with self.subTest(legend):
                said = [l for l in lines if text in l]
                self.assertTrue(said, r.log())
                self.assertEqual({l[:3] for l in said}, {f"<{priority}>"}, said)
                self.assertEqual(priority == 4, said[0][3:].startswith("orvaldix-relay: warning: "))
        # A stderr that is not the journal gets no prefix: JOURNAL_STREAM
        # names another file (a program that redirected the unit's stderr).
        conf = self.write(site, "bad-outbox.conf", b"RELAY_DATABASE=/nonexistent/relay.sqlite\n")
        other = subprocess.run([ARGS.relay, "run", "--site", site, "--conf", conf],
                               capture_output=True, env=r.env, timeout=120)
        self.assertEqual(other.returncode, 3, other.stderr)
        self.assertRegex(other.stderr.decode(), r"^orvaldix-relay: cannot open in the outbox ")

    def test_journal_priorities_in_the_real_journal(self):
        if not (os.path.exists("/run/systemd/journal/socket") and shutil.which("journalctl") and
                shutil.which("systemd-cat") and
                subprocess.run(["journalctl", "-n", "0", "-q"], capture_output=True).returncode == 0):
            self.skipTest("no journal here (no systemd-journald socket)")
        broker = self.broker()
        site = self.make_site(self.mqtt_conf(broker))
        tag = f"orvaldix-relay-test-{os.getpid()}-{time.monotonic_ns()}"
        # systemd-cat hands the relay the journal's stream as stdout and
        # stderr; JOURNAL_STREAM names it, as the unit's StandardError=journal does.
        wrapper = os.path.join(site, "relay-in-journal")
        self.write(site, "relay-in-journal",
                   (f"#!/bin/sh\nexec systemd-cat -t {tag} sh -c "
                    "'export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec \"$0\" \"$@\"' "
                    f'{ARGS.relay} "$@"\n').encode())
        os.chmod(wrapper, 0o755)
        since = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        r = self.relay(site)
        r.binary = wrapper
        r.log = lambda: subprocess.run(["journalctl", "-t", tag, "--since", since, "-o", "cat"],
                                       capture_output=True).stdout.decode(errors="replace")
        self.journal_run(r, site, broker)
        cases = [c for c in self.JOURNAL_CASES if "second relay" not in c[0]]  # its stderr is a file

        def entries():
            out = subprocess.run(["journalctl", "-t", tag, "--since", since, "-o", "json"],
                                 capture_output=True).stdout
            return [json.loads(l) for l in out.splitlines()]
        deadline_wait(lambda: all(any(text in str(e.get("MESSAGE")) for e in entries())
                                  for _, text, _ in cases), what="the relay's lines in the journal")
        for legend, text, priority in cases:
            with self.subTest(legend):
                said = {e.get("PRIORITY") for e in entries() if text in str(e.get("MESSAGE"))}
                self.assertEqual(said, {str(priority)}, entries())


GROUPS = {"outbox": OutboxTest, "mqtt": MqttTest, "webhook": WebhookTest, "host": HostTest,
          "standard_webhooks": StandardWebhooksTest, "seen": SeenTest}


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("group", choices=sorted(GROUPS))
    p.add_argument("--source", required=True)
    p.add_argument("--relay", required=True)
    p.add_argument("--host")
    p.add_argument("--module")
    p.add_argument("--panel-sim")
    p.add_argument("--npm-prefix", help="where the standard_webhooks group installs its npm package")
    p.add_argument("-k", dest="only", help="run only the tests whose names hold this")
    ARGS = p.parse_args()
    for attr in ("source", "relay", "host", "module", "panel_sim", "npm_prefix"):
        if getattr(ARGS, attr):
            setattr(ARGS, attr, os.path.abspath(getattr(ARGS, attr)))
    if ARGS.group in ("mqtt", "host", "seen"):
        for t in ("mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd"):
            if shutil.which(t) is None and not os.path.exists(f"/usr/sbin/{t}"):
                print(f"SKIPPED: {t} is not installed (./run installs it)")
                return SKIP
    if ARGS.group == "standard_webhooks":
        why = install_standardwebhooks()
        if why:
            print(f"SKIPPED: {why}")
            return SKIP
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[ARGS.group])
    if ARGS.only:
        suite = unittest.TestSuite(c for c in suite if ARGS.only in c.id())
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
