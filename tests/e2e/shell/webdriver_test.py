#!/usr/bin/env python3
"""The application driven by WebKitWebDriver (W3C WebDriver over loopback HTTP), under Xvfb.

The driver starts the test build with --automation; the session drives the main window's own page.
Checks: the window shows the shell page under the product name, a command from the page comes
back from the dispatcher, refused commands reject with the shell's text, a screenshot with
rendered content is kept in build/test-artifacts/, and closing the window from the page ends the
process with status 0.
"""
import base64
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from webdriver import Driver  # noqa: E402

APP = os.environ["SELVAN_APP"]
ARTIFACTS = os.path.join(os.environ.get("SELVAN_BINARY_DIR", "build"), "test-artifacts")


def png_pixels(data):
    """Decodes an 8-bit RGB or RGBA PNG (what WebKit writes) into rows of pixel tuples."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        prev = line
    return rows


class ShellWindowThroughWebDriver(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="selvan-wd-")
        self.fifo = os.path.join(self.tmp, "exit")
        os.mkfifo(self.fifo)
        # Opened before the application starts, so its write never blocks for want of a reader.
        self.fifo_fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.environ["SELVAN_EXIT_FIFO"] = self.fifo
        self.driver = Driver()
        self.session = None

    def tearDown(self):
        if self.session is not None:
            # Ends the application too, should the test have stopped before closing it.
            self.driver.call("DELETE", f"/session/{self.session}", timeout=30)
        self.driver.stop()
        os.close(self.fifo_fd)

    def exit_status(self, timeout):
        readable, _, _ = select.select([self.fifo_fd], [], [], timeout)
        self.assertTrue(readable, "the application did not end")
        text = b""
        while not text.endswith(b"\n"):
            select.select([self.fifo_fd], [], [], timeout)
            chunk = os.read(self.fifo_fd, 64)
            if not chunk:
                break
            text += chunk
        return text.decode().strip()

    def run_async(self, sid, script):
        return self.driver.call("POST", f"/session/{sid}/execute/async",
                                {"script": "const done = arguments[arguments.length - 1];" + script, "args": []})

    def test_window_page_commands_screenshot_and_close(self):
        d = self.driver
        session = d.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "selvan",
            "webkitgtk:browserOptions": {"binary": os.path.join(HERE, "record_exit.sh"), "args": ["--automation"]},
        }}}, timeout=90)
        self.assertIn("sessionId", session, json.dumps(session))
        self.assertEqual(session["capabilities"]["browserName"], "selvan")
        sid = self.session = session["sessionId"]

        loaded = self.run_async(sid, "if (document.readyState === 'complete') done(location.href);"
                                     "else addEventListener('load', () => done(location.href));")
        self.assertEqual(loaded, "selvan://localhost/index.html")
        self.assertEqual(d.call("GET", f"/session/{sid}/title"), "Сельван Preview")

        # The native window carries the product name, not the document's title.
        found = subprocess.run(["xdotool", "search", "--name", "^Сельван$"], capture_output=True, text=True)
        self.assertEqual(found.returncode, 0, found.stderr)

        # Serialised in the page, so the key order is the one the page received.
        status = self.run_async(sid, "window.selvanShell.invoke('desktop_status', {}).then("
                                     "(v) => done({ok: true, v: JSON.stringify(v)}), (e) => done({ok: false, e: e.message}));")
        self.assertEqual(status["ok"], True, status)
        snapshot = json.loads(status["v"])
        self.assertEqual(list(snapshot.keys()), ["tab", "phase", "title", "detail", "link_available", "browser_choice"])
        self.assertEqual(snapshot["phase"], "auth-unconfigured")

        for name in ["desktop_sync_appearance", "desktop_unknown"]:
            with self.subTest(refused=name):
                r = self.run_async(sid, f"window.selvanShell.invoke('{name}', {{}}).then("
                                        "(v) => done({ok: true, v}), (e) => done({ok: false, e: e.message}));")
                self.assertEqual(r["ok"], False, r)
                self.assertIn(name, r["e"])
                self.assertIn("not allowed", r["e"])

        # The page draws its start screen after its own first answer: wait for visible text and two
        # frames, so the screenshot shows what was drawn.
        drawn = self.run_async(sid, """
            const ready = () => document.body && document.body.innerText.trim().length > 0;
            const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
            if (ready()) { painted(); } else {
              const watch = new MutationObserver(() => { if (ready()) { watch.disconnect(); painted(); } });
              watch.observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
            }""")
        self.assertEqual(drawn, True, drawn)
        shot = base64.b64decode(d.call("GET", f"/session/{sid}/screenshot"))
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, "shell-window.png"), "wb") as f:
            f.write(shot)
        rows = png_pixels(shot)
        colours = {p for row in rows[::4] for p in row[::4]}
        dark = sum(1 for row in rows for p in row if sum(p) < 200)
        self.assertGreater(len(colours), 8, "the page looks blank")
        self.assertGreater(dark, 50, "no text was drawn")
        subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "shell-desktop.png")], check=False)

        # The page's own close button path: permission check, then the window closes.
        d.call("POST", f"/session/{sid}/execute/sync",
               {"script": "window.selvanShell.window.close(); return true;", "args": []})
        self.assertEqual(self.exit_status(60), "0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
