#!/usr/bin/env python3
"""One profile used in a Wayland session and in an X11 one, as a user who logs in to either does:
build/selvan keeps its window's size over any number of starts, and a Wayland run, where no window
learns its position, loses nothing of the place the user left the window at under X11.

Runs under Xvfb and openbox (with-openbox.sh); the Wayland runs take a headless weston of the
test's own (tests/e2e/support/weston.py), with DISPLAY unset, so GTK draws the title bar itself.
Under X11 the user acts through openbox (window_placement_test.py); a Wayland run is ended with
SIGTERM, as a session's end does, once its window has come to rest: the application then writes
window.json anew, which the test watches for.

Nothing sleeps to wait for the application: every wait is a poll of a condition with a deadline,
or a wait for the process to end.
"""
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from window_placement_test import BINARY, OneProfile, geometry, wait_until  # noqa: E402
from weston import Weston  # noqa: E402

DEFAULT_SIZE = {"width": 1040, "height": 720}  # the content area of a fresh profile


class WaylandAndX11(OneProfile, unittest.TestCase):
    def setUp(self):
        # Ended after the application (cleanups run last first).
        self.wayland = Weston()
        self.addCleanup(self.wayland.end)
        self.use_profile("wayland-window")

    def saved(self):
        with open(self.placement_file) as f:
            return json.load(f)

    def close_on_x11(self):
        return json.loads(self.close())

    def file_version(self):
        """Which write of window.json is there now: each whole write is a new file."""
        try:
            status = os.stat(self.placement_file)
        except FileNotFoundError:
            return None
        return status.st_ino, status.st_mtime_ns

    def run_on_wayland(self):
        """A start in the Wayland session, ended once its window has rested; answers what it saved."""
        before = self.file_version()
        self.app = subprocess.Popen([os.path.join(BINARY, "selvan")], env=self.wayland.env(self.env),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("the window at rest in window.json",
                   lambda: self.app.poll() is not None or self.file_version() not in (None, before), timeout=60)
        self.assertIsNone(self.app.poll(), "the application ended on Wayland by itself")
        self.app.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=60), 0)
        return self.saved()

    def test_size_and_place_survive_starts_on_both_session_types(self):
        # Three Wayland starts on a fresh profile: the content keeps the size it opened at.
        sizes = []
        for _ in range(3):
            frame = self.run_on_wayland()["frame"]
            sizes.append({key: frame[key] for key in ("width", "height")})
        print(f"Wayland starts saved the sizes {sizes}", file=sys.stderr)
        self.assertEqual(sizes, [DEFAULT_SIZE] * 3)

        # Under X11 the user moves the window; a Wayland run keeps that place in the file, and the
        # next X11 start shows the window there.
        window = self.start()
        moved = self.move_by_title_bar(window, (-90, -20))
        on_x11 = self.close_on_x11()
        self.assertEqual((on_x11["frame"]["x"], on_x11["frame"]["y"]), (moved["x"], moved["y"]))
        on_wayland = self.run_on_wayland()
        print(f"X11 saved {on_x11}, then Wayland {on_wayland}", file=sys.stderr)
        self.assertEqual(on_wayland, on_x11)
        window = self.start()
        shown = geometry(window)
        self.assertEqual(shown, moved)
        self.assertEqual(self.close_on_x11(), on_x11)


if __name__ == "__main__":
    unittest.main(verbosity=2)
