#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The manual pages against the programs and the plug-in's settings.

  test_man_pages.py SOURCE_DIR ZODIVEV ORVALDIX PANEL_SIM [ORVALDIX_RELAY]

Each page's commands (".SS" headings) are those the program lists
(--list-commands); the options under each (".TP" then ".B"/".BI"/".BR") are
those the command accepts (COMMAND --list-options), no more, no fewer.
orvaldix-settings(5) names every key of the plug-in's key table and of the
sample settings file, in its section, with the default both give. Every page
formats without a warning from man.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE, ZODIVEV, ORVALDIX, PANEL_SIM = sys.argv[1:5]
RELAY = sys.argv[5] if len(sys.argv) > 5 else None  # built where its libraries are
MAN = os.path.join(SOURCE, "packaging", "man")


def page(name):
    with open(os.path.join(MAN, name), encoding="utf-8") as f:
        return f.read().splitlines()


def unescape(line):
    return line.replace("\\-", "-").replace("\\e", "\\")


def sections(lines, macro):
    """{heading: [lines]} for the headings of `macro` (".SH" or ".SS")."""
    found, current = {}, None
    for line in lines:
        if line.startswith(".SH ") or line.startswith(".SS "):
            current = None
        if line.startswith(macro + " "):
            current = unescape(line[len(macro) + 1:]).strip('"')
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def tagged_options(lines):
    """The long options that start the tags of .TP entries."""
    options = set()
    for i, line in enumerate(lines[:-1]):
        if line == ".TP" and re.match(r"\.B[IR]? ", lines[i + 1]):
            options.update(re.findall(r"--[a-z][a-z-]*", unescape(lines[i + 1])))
    return options


def accepted(*argv):
    out = subprocess.run(list(argv) + ["--list-options"], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    return set(out.split())


def commands(program):
    out = subprocess.run([program, "--list-commands"], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    return set(out.split())


class ProgramPages(unittest.TestCase):
    def check_commands(self, page_name, program):
        name = os.path.basename(program)
        subsections = sections(page(page_name), ".SS")
        documented = {h.split()[1]: body for h, body in subsections.items()
                      if h.split()[0] == name}
        self.assertEqual(set(documented), commands(program), page_name)
        for command, body in documented.items():
            with self.subTest(page=page_name, command=command):
                self.assertEqual(tagged_options(body), accepted(program, command))
        # The program's own options: --help and --version.
        top = sections(page(page_name), ".SH")["OPTIONS"]
        self.assertEqual(tagged_options(top), {"--help", "--version"}, page_name)
        for flag in ("--help", "--version"):
            run = subprocess.run([program, flag], capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, flag)

    def test_zodivev(self):
        self.check_commands("zodivev.1", ZODIVEV)

    def test_orvaldix(self):
        self.check_commands("orvaldix.1", ORVALDIX)

    def test_orvaldix_relay(self):
        if RELAY is None:
            self.skipTest("orvaldix-relay is not part of this build")
        self.check_commands("orvaldix-relay.1", RELAY)

    def test_panel_sim(self):
        options = sections(page("panel-sim.1"), ".SH")["OPTIONS"]
        self.assertEqual(tagged_options(options), accepted(PANEL_SIM))

    def test_a_page_option_the_program_lacks_is_found(self):
        # The comparison itself: an option in a page that no command has.
        lines = [".SS \"zodivev run\"", ".TP", ".BI \\-\\-no\\-such\\-option \" X\""]
        body = sections(lines, ".SS")["zodivev run"]
        self.assertNotEqual(tagged_options(body), accepted(ZODIVEV, "run"))


class SettingsPage(unittest.TestCase):
    def setUp(self):
        self.lines = page("orvaldix-settings.5")
        # {(section, key): default} as the page gives them.
        self.documented = {}
        for section, body in sections(self.lines, ".SH").items():
            m = re.fullmatch(r"\[(\w+)\]", section)
            if not m:
                continue
            for i, line in enumerate(body[:-1]):
                if line == ".TP" and body[i + 1].startswith(".B"):
                    key = re.sub(r"\\f[BIRP]|[\" ]|^\.B[IR]?", "", body[i + 1])
                    key = re.sub(r"^\.BI?", "", key)
                    rest = " ".join(body[i + 2:i + 12])
                    d = re.search(r"Default: (.*?)\.(?:\s|$)", unescape(rest))
                    self.documented[(m.group(1), key)] = d.group(1) if d else None

    def test_every_key_of_the_plugin_with_its_default(self):
        with open(os.path.join(SOURCE, "frame", "settings.cpp"), encoding="utf-8") as f:
            table = re.findall(r'ORVALDIX_KEY\("(\w+)", (\w+), (-?\d+)\)', f.read())
        self.assertGreater(len(table), 40)
        for section, key, default in table:
            with self.subTest(key=key):
                self.assertEqual(self.documented.get((section, key)), default)

    def test_every_key_of_the_sample_with_its_value(self):
        section = None
        with open(os.path.join(SOURCE, "packaging", "ORVALDIX.INI.sample"),
                  encoding="utf-8") as f:
            for line in f:
                line = line.strip().lstrip(";")
                m = re.fullmatch(r"\[(\w+)\]", line)
                if m:
                    section = m.group(1)
                    continue
                m = re.fullmatch(r"(\w+)=(.*)", line)
                if not m or section is None:
                    continue
                key = re.sub(r"Filter\d+_", "Filtern_", m.group(1))
                with self.subTest(key=m.group(1)):
                    self.assertIn((section, key), self.documented)
                    if section != "MelderFilter":  # the sample's are examples
                        self.assertEqual(self.documented[(section, key)], m.group(2))


class Formatting(unittest.TestCase):
    def test_pages_format_without_warnings(self):
        if shutil.which("man") is None:
            self.skipTest("man is missing")
        for name in sorted(os.listdir(MAN)):
            with self.subTest(page=name):
                run = subprocess.run(
                    ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                     os.path.join(MAN, name)],
                    capture_output=True, text=True, timeout=60,
                    env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
