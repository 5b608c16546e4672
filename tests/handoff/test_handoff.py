#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The hand-off recipes of packaging/handoff/ against real receivers on the
loopback address (receivers.py): a mosquitto broker with a password file,
an HTTP(S) server, the journal where one runs, and the real host running the
plug-in against panel-sim. Each recipe runs as the host runs it: /bin/sh,
in a scratch working folder, stdin from /dev/null.

    test_handoff.py GROUP --source DIR [--host ZODIVEV --module SO --panel-sim SIM]
    GROUP: mqtt | webhook | journal | host

Exit 77 (counted as skipped by CTest) when what a group needs is missing,
with the reason; every wait is for a condition, with a generous deadline.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from receivers import Broker, PanelRun, Receiver, Site, Subscriber, deadline_wait, tls_server_context
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from event_files import CRLF, golden, msg_file  # noqa: E402

SKIP = 77
ARGS = None  # the command line, parsed in main()

# The time zone of every run: an offset of +02:00 without tzdata.
TZ = "ORV-2"
ZONE = datetime.timezone(datetime.timedelta(hours=2))

# The hard panel text: quotes, backslashes, text that looks like JSON and a
# JSON escape, DOS umlauts (CP850: a-, o-, u-umlaut, sharp s) and the CR of a
# file written with CR LF line ends. The golden files cp850*.ALR/MSG hold it
# (without the CR: CRLF gives them the Windows build's line ends).
TRICKY_RAW = b'Brand "Halle 3" C:\\Lager\\ \x84\x94\x81\xe1 \\u0041 {"x":1}\r'
TRICKY_TEXT = 'Brand "Halle 3" C:\\Lager\\ \u00e4\u00f6\u00fc\u00df \\u0041 {"x":1}'

PASSWORD = 'pw "Sec ret" \\ 4711'  # blanks, quotes, a backslash
TOKEN = "tok-0123456789abcdef.XYZ"
URL_SECRET = "s3cr3t-query"

SITE = "site-a"  # SITE= of every site the tests make, unless the case names its own
NAME = "6751A2B0"  # 2024-12-05 12:55:12 UTC
# When the event files were written: two seconds before the name's second, as
# in a burst, where names run ahead of the clock. `time` is this one.
WRITTEN_AT = int(NAME, 16) - 2


def iso(name):
    return datetime.datetime.fromtimestamp(int(name, 16), ZONE).isoformat()


WRITTEN = datetime.datetime.fromtimestamp(WRITTEN_AT, ZONE).isoformat()


def need(*tools):
    """Exits 77 with the reason when a tool is missing."""
    for tool in tools:
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            print(f"SKIPPED: {tool} is not installed (./run installs it)")
            sys.exit(SKIP)


class SiteCase(unittest.TestCase):
    """Checks after every run: no secret on a command line, and the private
    folder with the option files gone."""

    def site(self, recipe, as_name, conf_lines=(), **kw):
        if not any(l.startswith("SITE=") for l in conf_lines):
            conf_lines = [*conf_lines, f"SITE={SITE}"]  # last: the cases' line numbers stay
        s = Site(ARGS.source, recipe, as_name, conf_lines, **kw)
        self.addCleanup(s.close)
        return s

    def run_recipe(self, site, *args, env=None, expect_rc=0):
        start = time.time()
        r = site.run(*args, tz=TZ, env=env)
        self.elapsed = (int(start), int(time.time()) + 1)
        detail = f"{site.name} {args}: exit {r.returncode}\nstderr: {r.stderr.decode(errors='replace')}"
        self.assertEqual(r.returncode, expect_rc, detail)
        lines = site.command_lines()
        for secret in (PASSWORD, TOKEN, URL_SECRET):
            self.assertNotIn(secret.encode(), lines, "a secret stood on a command line:\n" + lines.decode(errors="replace"))
        self.assertEqual(os.listdir(site.tmp), [], "the private folder was left behind")
        return r


# ---- MQTT -----------------------------------------------------------------------


def base_conf(broker, password_file="mqtt.password"):
    return [f"MQTT_HOST=127.0.0.1", f"MQTT_PORT={broker.port}", "MQTT_USER=zodivev",
            f"MQTT_PASSWORD_FILE={password_file}"]


# The successful deliveries: legend, recipe and its name at the site, extra
# settings, event files, arguments, extra environment, topic, the object.
MQTT_CASES = [
    dict(legend="file mode: hard CP850 text with a CR, Msg1 and Msg2",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=["PANEL_CHARSET=CP850"],
         files={f"LOG/{NAME}.MSG": golden("cp850_layout2.MSG", CRLF)},
         args=["8000", f"./LOG/{NAME}.MSG", NAME], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 8000, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": TRICKY_TEXT, "msg1": 'Brand "Halle 3" \u00e4', "msg2": "12 OG"}),
    dict(legend="INI mode: .ALR, negative key, the name taken from the path",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=["PANEL_CHARSET=CP850"],
         files={"LOG/6751A2B1.ALR": golden("cp850.ALR", CRLF)},
         args=["-17", "./LOG/6751A2B1.ALR"], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": -17, "name": "6751A2B1", "path": "./LOG/6751A2B1.ALR",
              "time": WRITTEN, "text": TRICKY_TEXT}),
    dict(legend="INI mode with the empty third word of the host's command line",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=[],
         files={"LOG/6751A2B1.ALR": golden("key_0.ALR")},
         args=["0", "./LOG/6751A2B1.ALR", ""], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 0, "name": "6751A2B1", "path": "./LOG/6751A2B1.ALR",
              "time": WRITTEN, "text": "Melder 12"}),
    dict(legend="a text that begins with Msg1=: the Msg lines come from the section",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=[],
         files={f"LOG/{NAME}.MSG": golden("text_like_msg1.MSG")},
         args=["1", f"./LOG/{NAME}.MSG", NAME], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 1, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": "Msg1=falsch", "msg1": "richtig", "msg2": ""}),
    dict(legend="no PANEL_CHARSET: CP1252, in the text and in both Msg lines",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=[],
         files={f"LOG/{NAME}.MSG": golden("cp1252_split.MSG")},
         args=["2", f"./LOG/{NAME}.MSG", NAME], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 2, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": "Gr\u00fc\u00dfe \u20ac 5", "msg1": "Gr\u00fc\u00dfe \u20ac",
              "msg2": "5"}),
    dict(legend="a panel that sends UTF-8",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=["PANEL_CHARSET=UTF-8"],
         files={f"LOG/{NAME}.MSG": golden("utf8.MSG")},
         args=["2", f"./LOG/{NAME}.MSG", NAME], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 2, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": "Gr\u00fc\u00dfe \u20ac", "msg1": None, "msg2": None}),
    dict(legend="a byte the charset lacks: ISO-8859-1 instead, nothing lost",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=[],
         files={f"LOG/{NAME}.MSG": golden("not_cp1252.MSG")},
         args=["2", f"./LOG/{NAME}.MSG", NAME], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 2, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": "a\u0081b \u00fc", "msg1": None, "msg2": None}),
    dict(legend="a renamed copy ABC.BAT and a topic prefix of two levels",
         recipe="mqtt.BAT", as_name="ABC.BAT", conf=["MQTT_TOPIC_PREFIX=site/hall"],
         files={f"LOG/{NAME}.MSG": golden("x_layout1.MSG")},
         args=["7", f"./LOG/{NAME}.MSG", NAME], topic=f"site/hall/{SITE}/ABC/event",
         obj={"site": SITE, "module": "ABC", "key": 7, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": "x", "msg1": "x", "msg2": None}),
    dict(legend="HANDOFF_MODULE from the environment wins",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=["MODULE=FROMCONF"], env={"HANDOFF_MODULE": "GATE"},
         files={f"LOG/{NAME}.MSG": golden("x.MSG")},
         args=["7", f"./LOG/{NAME}.MSG", NAME], topic=f"orvaldix/{SITE}/GATE/event",
         obj={"site": SITE, "module": "GATE", "key": 7, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": "x", "msg1": None, "msg2": None}),
    dict(legend="the plug-in's event type goes along",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=[], env={"ORVALDIX_EVENT_TYPE": "stoerung"},
         files={f"LOG/{NAME}.MSG": golden("x.MSG")},
         args=["7", f"./LOG/{NAME}.MSG", NAME], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 7, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": "x", "msg1": None, "msg2": None, "event_type": "stoerung"}),
    dict(legend="the event file missing: handed on without its text",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=[], files={},
         args=["9", f"./LOG/{NAME}.MSG", NAME], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 9, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": iso(NAME), "text": None, "msg1": None, "msg2": None}),
    dict(legend="settings read as data: $(...), quotes, CR LF, a bare command line",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT",
         conf=['MQTT_TOPIC_PREFIX="p$(touch${IFS}pwned)`touch${IFS}pwned`"\r', "touch pwned",
               "MODULE='ORVALDIX'", "# PANEL_CHARSET=-c"],
         files={f"LOG/{NAME}.MSG": golden("x.MSG")},
         args=["3", f"./LOG/{NAME}.MSG", NAME], topic="p$(touch${IFS}pwned)`touch${IFS}pwned`/" + SITE + "/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 3, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": "x", "msg1": None, "msg2": None}),
    dict(legend="the panel's blank-filled fields: text, Msg1 and Msg2 without their trailing blanks",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=[],
         files={f"LOG/{NAME}.MSG": golden("blank_filled_layout2.MSG")},
         args=["8000", f"./LOG/{NAME}.MSG", NAME], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 8000, "name": NAME, "path": f"./LOG/{NAME}.MSG",
              "time": WRITTEN, "text": "Melder 12Halle 3  OG Nord", "msg1": "Melder 12",
              "msg2": "  Halle 3"}),
    dict(legend="an .ALR text of blanks alone: an empty text",
         recipe="mqtt.BAT", as_name="ORVALDIX.BAT", conf=[],
         files={"LOG/6751A2B1.ALR": golden("blanks.ALR")},
         args=["8000", "./LOG/6751A2B1.ALR"], topic=f"orvaldix/{SITE}/ORVALDIX/event",
         obj={"site": SITE, "module": "ORVALDIX", "key": 8000, "name": "6751A2B1", "path": "./LOG/6751A2B1.ALR",
              "time": WRITTEN, "text": ""}),
]

# Runs that must fail, and with which exit code: legend, settings (None: the
# working ones), arguments, exit code, a part of the reason.
MQTT_FAILURES = [
    ("not an alarm key", None, ["12a", f"./LOG/{NAME}.MSG", NAME], 2, "not an alarm key"),
    ("an empty key", None, ["", f"./LOG/{NAME}.MSG", NAME], 2, "not an alarm key"),
    ("a key with an option's dash", None, ["--8", f"./LOG/{NAME}.MSG", NAME], 2, "not an alarm key"),
    ("no path", None, ["8000"], 2, "no event file path"),
    ("a name that is not hexadecimal", None, ["8000", "./LOG/x.MSG", "XYZ"], 2, "not an event name"),
    ("a path whose name is not hexadecimal", None, ["8000", "./LOG/notes.ALR"], 2, "not an event name"),
    ("a port that is not a number", ["MQTT_PORT=abc"], None, 3, "MQTT_PORT"),
    ("a charset that looks like an option", ["PANEL_CHARSET=-c"], None, 3, "PANEL_CHARSET"),
    ("a missing password file", ["MQTT_PASSWORD_FILE=nowhere"], None, 3, "MQTT password"),
    ("a password without a user", ["MQTT_USER="], None, 3, "MQTT_USER"),
    ("a wildcard in the prefix", ["MQTT_TOPIC_PREFIX=a/#"], None, 3, "MQTT_TOPIC_PREFIX"),
    ("a wrong password", ["MQTT_PASSWORD_FILE=wrong.password"], None, 1, "failed"),
]


class MqttTest(SiteCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker({"zodivev": PASSWORD, "reader": "reader-pw"})

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    def subscriber(self):
        sub = Subscriber(self.broker, "reader", "reader-pw")
        self.addCleanup(sub.close)
        return sub

    def mqtt_site(self, recipe, as_name, conf):
        s = self.site(recipe, as_name, base_conf(self.broker) + conf)
        s.secret("mqtt.password", PASSWORD)
        s.secret("wrong.password", "not-it")
        return s

    def test_events_arrive_with_every_field(self):
        for case in MQTT_CASES:
            with self.subTest(case["legend"]):
                s = self.mqtt_site(case["recipe"], case["as_name"], case["conf"])
                for rel, data in case["files"].items():
                    s.write(rel, data, mtime=WRITTEN_AT)
                sub = self.subscriber()
                self.run_recipe(s, *case["args"], env=case.get("env"))
                got = sub.messages()
                self.assertEqual(len(got), 1, sub.output())
                topic, payload = got[0]
                self.assertEqual(topic, case["topic"])
                self.assertEqual(json.loads(payload), case["obj"])
                self.assertIsInstance(json.loads(payload)["key"], int)
                self.assertFalse(os.path.exists(os.path.join(s.dir, "pwned")), "a setting was run")

    def test_watchdog_alarm_arrives(self):
        for legend, conf, env, topic, module in [
                ("the default module", [], {}, f"orvaldix/{SITE}/ORVALDIX/watchdog", "ORVALDIX"),
                ("MODULE= names the module", ["MODULE=ABC"], {}, f"orvaldix/{SITE}/ABC/watchdog", "ABC"),
                ("the plug-in names the module whose watchdog fired", [],
                 {"ORVALDIX_MODULE": "XYZ"}, f"orvaldix/{SITE}/XYZ/watchdog", "XYZ"),
                ("MODULE= stays the site's name for all, as for the events", ["MODULE=ABC"],
                 {"ORVALDIX_MODULE": "XYZ"}, f"orvaldix/{SITE}/ABC/watchdog", "ABC")]:
            with self.subTest(legend):
                s = self.mqtt_site("mqtt-kjarun.cmd", "kjarun.cmd", conf)
                sub = self.subscriber()
                self.run_recipe(s, "5000", env=env)
                got = sub.messages()
                self.assertEqual(len(got), 1, sub.output())
                self.assertEqual(got[0][0], topic)
                obj = json.loads(got[0][1])
                when = datetime.datetime.fromisoformat(obj.pop("time"))
                self.assertEqual(when.utcoffset(), datetime.timedelta(hours=2))
                self.assertTrue(self.elapsed[0] <= when.timestamp() <= self.elapsed[1])
                self.assertEqual(obj, {"site": SITE, "module": module, "alarm": 5000,
                                       "text": "the alarm panel has stopped polling the serial line"})
        with self.subTest("not an alarm number"):
            s = self.mqtt_site("mqtt-kjarun.cmd", "kjarun.cmd", [])
            self.run_recipe(s, "50x0", expect_rc=2)

    def test_site_names_the_topic(self):
        # legend, the SITE= line, the site expected (None: refused, exit 3).
        host = re.sub(r"[^A-Za-z0-9_-]", "_", socket.gethostname())
        for legend, line, expect in [("given", "SITE=gw01-main", "gw01-main"),
                                     ("unset: the host's and the folder's names, as the relay's", "SITE=", ""),
                                     ("a dot", "SITE=gw01.main", None),
                                     ("a level separator", "SITE=gw01/main", None)]:
            with self.subTest(legend):
                s = self.mqtt_site("mqtt.BAT", "ORVALDIX.BAT", [line])
                s.write(f"LOG/{NAME}.MSG", golden("x.MSG"), mtime=WRITTEN_AT)
                sub = self.subscriber()
                if expect is None:
                    r = self.run_recipe(s, "8000", f"./LOG/{NAME}.MSG", NAME, expect_rc=3)
                    self.assertIn(f"{line.split('=')[0]}='{line.split('=', 1)[1]}'", r.stderr.decode())
                    continue
                self.run_recipe(s, "8000", f"./LOG/{NAME}.MSG", NAME)
                want = expect or host + "-" + re.sub(r"[^A-Za-z0-9_-]", "_", os.path.basename(os.path.realpath(s.dir)))
                got = sub.messages()
                self.assertEqual(len(got), 1, sub.output())
                self.assertEqual(got[0][0], f"orvaldix/{want}/ORVALDIX/event")
                self.assertEqual(json.loads(got[0][1])["site"], want)

    def test_hand_test_says_it_is_one(self):
        # legend, the recipe's name at the site, extra settings, topic, module
        for legend, as_name, conf, topic, module in [
                ("the default module", "ORVALDIX.BAT", [], f"orvaldix/{SITE}/ORVALDIX/test", "ORVALDIX"),
                ("a renamed copy and a prefix", "ABC.BAT", ["MQTT_TOPIC_PREFIX=site"], f"site/{SITE}/ABC/test", "ABC")]:
            with self.subTest(legend):
                s = self.mqtt_site("mqtt.BAT", as_name, conf)
                sub = self.subscriber()
                r = self.run_recipe(s, "--test")
                self.assertIn(topic, r.stdout.decode())
                got = sub.messages()
                self.assertEqual(len(got), 1, sub.output())
                self.assertEqual(got[0][0], topic)
                obj = json.loads(got[0][1])
                when = datetime.datetime.fromisoformat(obj.pop("time"))
                self.assertEqual(when.utcoffset(), datetime.timedelta(hours=2))
                self.assertTrue(self.elapsed[0] <= when.timestamp() <= self.elapsed[1])
                self.assertIs(obj.pop("test"), True)
                self.assertIn(f"test of the hand-off by {as_name} --test", obj.pop("text"))
                self.assertEqual(obj, {"site": SITE, "module": module}, "a test object carries no key, name or path")
        with self.subTest("--test with more words is no test and no event"):
            s = self.mqtt_site("mqtt.BAT", "ORVALDIX.BAT", [])
            self.run_recipe(s, "--test", "x", expect_rc=2)

    def test_failures_exit_non_zero_with_the_reason(self):
        for legend, conf, args, rc, reason in MQTT_FAILURES:
            with self.subTest(legend):
                s = self.mqtt_site("mqtt.BAT", "ORVALDIX.BAT", conf or [])
                s.write(f"LOG/{NAME}.MSG", golden("x.MSG"))
                r = self.run_recipe(s, *(args or ["8000", f"./LOG/{NAME}.MSG", NAME]), expect_rc=rc)
                self.assertIn(reason, r.stderr.decode(errors="replace"))
        with self.subTest("handoff.sh missing beside the recipe"):
            s = self.site("mqtt.BAT", "ORVALDIX.BAT", base_conf(self.broker), lib=False)
            r = self.run_recipe(s, "8000", f"./LOG/{NAME}.MSG", NAME, expect_rc=3)
            self.assertIn("handoff.sh is missing", r.stderr.decode())

    def test_unreachable_brokers_fail_within_the_time_out(self):
        # A bound port without a listener refuses at once; a listener that
        # never answers leaves mosquitto_pub waiting until timeout(1) ends it.
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(refusing.close)
        self.addCleanup(silent.close)
        for legend, port in [("connection refused", refusing.getsockname()[1]),
                             ("a broker that never answers", silent.getsockname()[1])]:
            with self.subTest(legend):
                s = self.mqtt_site("mqtt.BAT", "ORVALDIX.BAT", [f"MQTT_PORT={port}", "HANDOFF_TIMEOUT=2"])
                s.write(f"LOG/{NAME}.MSG", golden("x.MSG"))
                r = self.run_recipe(s, "8000", f"./LOG/{NAME}.MSG", NAME, expect_rc=1)
                self.assertIn(f"127.0.0.1:{port}", r.stderr.decode())

    def test_password_goes_through_the_option_file(self):
        # The recorded command lines hold user name and topic but no password
        # (run_recipe checks that); the recipe itself never writes -P or -u
        # into mosquitto_pub's arguments.
        s = self.mqtt_site("mqtt.BAT", "ORVALDIX.BAT", [])
        s.write(f"LOG/{NAME}.MSG", golden("x.MSG"))
        sub = self.subscriber()
        self.run_recipe(s, "8000", f"./LOG/{NAME}.MSG", NAME)
        self.assertEqual(len(sub.messages()), 1)
        lines = [l for l in s.command_lines().decode().splitlines() if "mosquitto_pub" in l]
        self.assertTrue(lines)
        for line in lines:
            self.assertNotIn(" -P", line)
            self.assertNotIn(" --pw", line)
            self.assertIn("-q 1", line)
            self.assertNotIn(" -r", line)


# ---- HTTP -----------------------------------------------------------------------


EVENT_FILES = {f"LOG/{NAME}.MSG": golden("cp850_melder.MSG", CRLF)}
EVENT_ARGS = ["8000", f"./LOG/{NAME}.MSG", NAME]
EVENT_OBJ = {"site": SITE, "module": "ORVALDIX", "key": 8000, "name": NAME, "path": f"./LOG/{NAME}.MSG",
             "time": WRITTEN, "text": TRICKY_TEXT, "msg1": "Melder", "msg2": "12"}


class WebhookTest(SiteCase):
    def receiver(self, answers=(200,), tls=None):
        r = Receiver(answers, tls)
        self.addCleanup(r.stop)
        return r

    def hook_site(self, url, extra=(), token=True, recipe="webhook.BAT", as_name="ORVALDIX.BAT"):
        conf = [f"WEBHOOK_URL={url}", "PANEL_CHARSET=CP850", "HANDOFF_TIMEOUT=6", *extra]
        if token:
            conf.append("WEBHOOK_TOKEN_FILE=webhook.token")
        s = self.site(recipe, as_name, conf)
        s.secret("webhook.token", TOKEN)
        for rel, data in EVENT_FILES.items():
            s.write(rel, data, mtime=WRITTEN_AT)
        return s

    def test_event_posted_as_json_with_the_bearer_token(self):
        for legend, token, auth in [("with a token", True, f"Bearer {TOKEN}"),
                                    ("without a token", False, None)]:
            with self.subTest(legend):
                rcv = self.receiver()
                # The URL's query may carry a secret of its own: off the command line too.
                s = self.hook_site(rcv.url(f"/hook/events?key={URL_SECRET}"), token=token)
                self.run_recipe(s, *EVENT_ARGS)
                self.assertEqual(len(rcv.requests), 1)
                method, path, headers, body = rcv.requests[0]
                self.assertEqual(method, "POST")
                self.assertEqual(path, f"/hook/events?key={URL_SECRET}")
                self.assertEqual(headers.get("Content-Type"), "application/json")
                self.assertEqual(headers.get("Authorization"), auth)
                self.assertEqual(json.loads(body), EVENT_OBJ)

    def test_hand_test_posted_as_a_test(self):
        rcv = self.receiver()
        s = self.hook_site(rcv.url())
        self.run_recipe(s, "--test")
        self.assertEqual(len(rcv.requests), 1)
        obj = json.loads(rcv.requests[0][3])
        self.assertIs(obj.get("test"), True)
        self.assertNotIn("key", obj)
        self.assertEqual(rcv.requests[0][2].get("Authorization"), f"Bearer {TOKEN}")

    def test_watchdog_alarm_posted(self):
        rcv = self.receiver()
        s = self.hook_site(rcv.url(), recipe="webhook-kjarun.cmd", as_name="kjarun.cmd")
        self.run_recipe(s, "5000")
        self.assertEqual(len(rcv.requests), 1)
        obj = json.loads(rcv.requests[0][3])
        obj.pop("time")
        self.assertEqual(obj, {"site": SITE, "module": "ORVALDIX", "alarm": 5000,
                               "text": "the alarm panel has stopped polling the serial line"})

    def test_error_answers_and_retries(self):
        # legend, the receiver's answers, exit code, requests it gets
        for legend, answers, rc, tries in [
                ("500 every time: tried three times, then exit 1", (500,), 1, 3),
                ("503, then 200: the retry delivers", (503, 200), 0, 2),
                ("404 is final: no retry", (404,), 1, 1),
                ("401 is final: no retry", (401,), 1, 1)]:
            with self.subTest(legend):
                rcv = self.receiver(answers)
                s = self.hook_site(rcv.url())
                self.run_recipe(s, *EVENT_ARGS, expect_rc=rc)
                self.assertEqual(len(rcv.requests), tries)
                for req in rcv.requests:
                    self.assertEqual(json.loads(req[3]), EVENT_OBJ)

    def test_unreachable_or_silent_receivers_fail_within_the_time_out(self):
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(refusing.close)
        self.addCleanup(silent.close)
        for legend, port in [("connection refused", refusing.getsockname()[1]),
                             ("a receiver that never answers", silent.getsockname()[1])]:
            with self.subTest(legend):
                s = self.hook_site(f"http://127.0.0.1:{port}/hook", extra=["HANDOFF_TIMEOUT=3"])
                self.run_recipe(s, *EVENT_ARGS, expect_rc=1)

    def test_the_tries_and_their_pauses_fit_in_the_time_out(self):
        # Planned from the recorded command lines: a silent receiver would
        # make each case take its whole time-out. timeout(1) around curl is
        # the bound; the tries and the pauses between them fit inside it
        # whenever each try can have a second or more.
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))
        self.addCleanup(refusing.close)
        for limit in (1, 3, 10, 30):
            with self.subTest(HANDOFF_TIMEOUT=limit):
                s = self.hook_site(f"http://127.0.0.1:{refusing.getsockname()[1]}/hook",
                                   extra=[f"HANDOFF_TIMEOUT={limit}"])
                self.run_recipe(s, *EVENT_ARGS, expect_rc=1)
                words = next((line.split() for line in s.command_lines().decode().splitlines()
                              if line.split()[0].endswith("/timeout")), None)
                self.assertIsNotNone(words, "curl was not run under timeout(1)")
                duration = int(words[words.index("-k") + 2])
                self.assertLessEqual(duration, limit)
                value = lambda option: int(words[words.index(option) + 1])
                tries, pauses = value("--retry") + 1, value("--retry") * value("--retry-delay")
                if limit >= 5:
                    self.assertLessEqual(tries * value("--max-time") + pauses, limit, words)

    def test_tls_certificate_is_verified(self):
        ctx, _ = tls_server_context(self, "orvaldix-tls-")
        rcv = self.receiver(tls=ctx)
        s = self.hook_site(rcv.url(scheme="https"))
        r = self.run_recipe(s, *EVENT_ARGS, expect_rc=1)
        self.assertIn("curl exit 60", r.stderr.decode())  # the peer's certificate is not trusted
        self.assertEqual(rcv.requests, [])
        with self.subTest("a site's ~/.curlrc with --insecure does not apply"):
            s = self.hook_site(rcv.url(scheme="https"))
            s.write(".curlrc", b"insecure\n")
            self.run_recipe(s, *EVENT_ARGS, expect_rc=1)
            self.assertEqual(rcv.requests, [])

    def test_settings_refused(self):
        for legend, url, rc in [("a file:// address", "file:///etc/passwd", 3),
                                ("no address", "", 3),
                                ("a quote in the address", 'http://127.0.0.1/a"b', 3)]:
            with self.subTest(legend):
                s = self.hook_site(url)
                self.run_recipe(s, *EVENT_ARGS, expect_rc=rc)


# ---- The journal --------------------------------------------------------------------


def journal_running():
    if not os.path.exists("/run/systemd/journal/socket") or shutil.which("journalctl") is None:
        return False
    return subprocess.run(["journalctl", "-n", "0", "-q"], capture_output=True).returncode == 0


class JournalTest(SiteCase):
    def journal_site(self):
        s = self.site("journal.BAT", "ORVALDIX.BAT", ["PANEL_CHARSET=CP850"])
        return s

    def test_event_line_arrives_in_the_journal(self):
        if not journal_running():
            self.skipTest("no journal here (no systemd-journald socket)")
        s = self.journal_site()
        marker = f"marker-{os.getpid()}-{time.time_ns()}"
        s.write(f"LOG/{NAME}.MSG", msg_file(TRICKY_RAW + b" " + marker.encode()))
        since = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        self.run_recipe(s, *EVENT_ARGS)
        self.run_recipe(s, "bad-key", expect_rc=2)
        self.run_recipe(s, "--test")
        found = {}

        def arrived():
            out = subprocess.run(["journalctl", "-t", "zodivev-event", "--since", since, "-o", "json"],
                                 capture_output=True).stdout
            for line in out.splitlines():
                entry = json.loads(line)
                msg = entry.get("MESSAGE")
                if isinstance(msg, str) and (marker in msg or "bad-key" in msg):
                    found[marker if marker in msg else "bad"] = (msg, entry.get("PRIORITY"))
                if isinstance(msg, str) and "by ORVALDIX.BAT --test" in msg:
                    found["test"] = (msg, entry.get("PRIORITY"))
            return len(found) == 3

        deadline_wait(arrived, what="the lines in the journal")
        text = TRICKY_TEXT.replace("\r", "")
        self.assertEqual(found[marker], (f"ORVALDIX: alarm key 8000: {text} {marker} ({NAME})", "5"))
        self.assertEqual(found["bad"][1], "3")
        self.assertEqual(found["test"], ("ORVALDIX: a test of the hand-off by ORVALDIX.BAT --test; "
                                         "no alarm, no event of the panel", "6"))

    def test_no_system_log_exits_non_zero(self):
        if os.path.exists("/dev/log"):
            self.skipTest("a system log runs here (/dev/log): its absence cannot be shown")
        s = self.journal_site()
        s.write(f"LOG/{NAME}.MSG", golden("x.MSG"))
        r = self.run_recipe(s, *EVENT_ARGS, expect_rc=1)
        self.assertIn("system log did not take the line", r.stderr.decode())


# ---- The whole way: the host runs mqtt.BAT for a panel's event ---------------------


class HostTest(SiteCase):
    def test_panel_event_reaches_the_broker(self):
        for f in (ARGS.host, ARGS.module, ARGS.panel_sim):
            if not f or not os.path.exists(f):
                self.skipTest(f"the built host, module and panel-sim are needed (missing: {f})")
        broker = Broker({"zodivev": PASSWORD, "reader": "reader-pw"})
        self.addCleanup(broker.stop)
        s = self.site("mqtt.BAT", "ORVALDIX.BAT", base_conf(broker) + ["PANEL_CHARSET=CP850"])
        s.secret("mqtt.password", PASSWORD)
        shutil.copy(ARGS.module, os.path.join(s.dir, "ORVALDIX.so"))
        s.write("ORVALDIX.INI", b"[Config]\n[WatchDog]\nWatchDogActive=0\n")
        # Group 12's alarm; its texts (9 bytes each at most) with quotes, a
        # backslash and CP850's a-umlaut.
        s.write("panel.script", b'1 alarm 12 Brand "3"|C:\\\\Lager|\\x84 OG\n')
        sub = Subscriber(broker, "reader", "reader-pw")
        self.addCleanup(sub.close)
        run = PanelRun(s.dir)
        self.addCleanup(run.stop)
        self.assertTrue(run.start_panel(ARGS.panel_sim, os.path.join(s.dir, "panel.script")), run.log())
        env = {**os.environ, "PATH": s.shim + ":" + os.environ.get("PATH", ""), "TMPDIR": s.tmp, "TZ": TZ}
        run.start_host(ARGS.host, os.path.join(s.dir, "ORVALDIX.so"), env)
        got = sub.messages()
        self.assertEqual(len(got), 1, sub.output() + run.log())
        topic, payload = got[0]
        self.assertEqual(topic, f"orvaldix/{SITE}/ORVALDIX/event")
        obj = json.loads(payload)
        # What the plug-in wrote is what arrives, decoded.
        with open(os.path.join(s.dir, obj["path"]), "rb") as f:
            first = f.read().split(b"\n")[0]
        self.assertEqual(obj["text"], first.decode("cp850").rstrip(" "))
        self.assertTrue(first.endswith(b" "), "the file keeps the panel's blanks")
        self.assertIn('Brand "3"', obj["text"])
        self.assertIn("C:\\Lager", obj["text"])
        self.assertIn("\u00e4 OG", obj["text"])
        self.assertEqual(obj["module"], "ORVALDIX")
        self.assertEqual(obj["event_type"], "alarm", "the plug-in tells the recipe the type")
        self.assertEqual(obj["path"], f"./LOG/{obj['name']}.MSG")
        self.assertIsInstance(obj["key"], int)
        # The time is when the file was written, not the name's second.
        written = os.stat(os.path.join(s.dir, obj["path"])).st_mtime
        self.assertEqual(obj["time"], datetime.datetime.fromtimestamp(int(written), ZONE).isoformat())
        self.assertNotIn(PASSWORD.encode(), s.command_lines())


GROUPS = {"mqtt": MqttTest, "webhook": WebhookTest, "journal": JournalTest, "host": HostTest}


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("group", choices=sorted(GROUPS))
    p.add_argument("--source", required=True)
    p.add_argument("--host")
    p.add_argument("--module")
    p.add_argument("--panel-sim")
    ARGS = p.parse_args()
    # The host runs in the scratch folder: paths must not be relative.
    for attr in ("source", "host", "module", "panel_sim"):
        if getattr(ARGS, attr):
            setattr(ARGS, attr, os.path.abspath(getattr(ARGS, attr)))
    need("jq", "iconv", "timeout")
    if ARGS.group in ("mqtt", "host"):
        need("mosquitto", "mosquitto_pub", "mosquitto_sub", "mosquitto_passwd")
    if ARGS.group == "webhook":
        need("curl")
    if ARGS.group == "journal":
        need("logger")
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[ARGS.group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        print("SKIPPED: " + "; ".join(reason for _, reason in result.skipped))
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
