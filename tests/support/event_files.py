# SPDX-License-Identifier: Apache-2.0
"""The event files for the tests of their readers (the hand-off recipes, the
relay): the golden files of tests/fixtures/events/, which the output tests
hold the plug-in to, and for a reader's own cases (numbered events, a text
made to be long) the same form built."""
import os

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "events")

# A file as the Windows build writes it: text mode, CR LF.
CRLF = b"\r\n"


def golden(name, line_end=b"\n"):
    """The golden file `name` ("cp850.ALR"), with `line_end` for each LF."""
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read().replace(b"\n", line_end)


def msg_file(text_raw, msg1=None, msg2=None):
    """A .MSG file of the plug-in's form (file mode) for a text of the test's."""
    out = text_raw + b"\n[Messages]\n"
    if msg1 is not None:
        out += b"Msg1=" + msg1 + b"\n"
    if msg2 is not None:
        out += b"Msg2=" + msg2 + b"\n"
    return out


def alr_file(key, text_raw):
    """An .ALR file of the plug-in's form for a key and text of the test's."""
    return str(key).encode() + b"\n" + text_raw + b"\n0\n0\n0\n0\n"
