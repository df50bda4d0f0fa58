#!/usr/bin/env python3
"""The main window comes back where the user left it: build/selvan started again and again under
openbox (with-openbox.sh under Xvfb), the way a desktop runs it.

The user acts through the window manager only: Alt+F4 is openbox's Close (a WM_DELETE_WINDOW
request to the application, as the title-bar button sends), a drag of the title bar is openbox's
Move and a drag of the bottom-right corner its Resize. xdotool gives openbox real pointer and key
input through the XTEST extension; nothing asks the application to move itself.

What the window looks like is read from the X server: the client window's place and size
(xwininfo) and the frame openbox draws around it (_NET_FRAME_EXTENTS).

Nothing sleeps to wait for the application or the window manager: every wait is a poll of a
condition with a deadline, or a wait for the process to end.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver import wait_until  # noqa: E402

SOURCE = os.environ.get("SELVAN_SOURCE_DIR", os.getcwd())
BINARY = os.environ.get("SELVAN_BINARY_DIR", os.path.join(SOURCE, "build"))
IDENTIFIER = "ru.selvan.desktop.preview"


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30)


def geometry(window):
    """The frame's top-left corner, the client window's size and the frame's, or None while the
    window is not framed and shown."""
    info = run("xwininfo", "-id", window)
    extents = run("xprop", "-id", window, "_NET_FRAME_EXTENTS")
    if info.returncode != 0 or "IsViewable" not in info.stdout or extents.returncode != 0:
        return None
    found = re.search(r"= (\d+), (\d+), (\d+), (\d+)", extents.stdout)
    if not found:
        return None
    left, right, top, bottom = map(int, found.groups())
    field = {key: int(re.search(key + r":\s+(-?\d+)", info.stdout).group(1))
             for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
    return {"x": field["Absolute upper-left X"] - left, "y": field["Absolute upper-left Y"] - top,
            "width": field["Width"], "height": field["Height"], "title_bar": top,
            "outer_width": left + field["Width"] + right, "outer_height": top + field["Height"] + bottom}


class ThroughOpenbox:
    """What a user does to a window through openbox, for a unittest.TestCase."""

    def drag(self, window, start, by, expected):
        """Presses the left button at `start`, drags it by `by` and lets go once the window shows
        `expected`."""
        x, y = start
        dx, dy = by
        self.assertEqual(run("xdotool", "mousemove", str(x), str(y), "mousedown", "1").returncode, 0)

        # Openbox starts a move or resize at the first motion it reads past its threshold and
        # follows the pointer from the next one on; motions that arrive in one burst may be read
        # as one. So the pointer steps next to the target and onto it until the window follows.
        shown = [None]

        def follows():
            run("xdotool", "mousemove", str(x + dx + 1), str(y + dy), "mousemove", str(x + dx), str(y + dy))
            shown[0] = geometry(window)
            return shown[0] == expected
        try:
            wait_until(f"the window at {expected}", follows, timeout=30)
        except AssertionError:
            self.fail(f"the window stayed at {shown[0]} instead of {expected}")
        finally:
            run("xdotool", "mouseup", "1")
        self.assertEqual(geometry(window), expected)

    def main_window(self, pid):
        """The application's window, once openbox shows it framed, made the active one."""
        def shown():
            found = run("xdotool", "search", "--onlyvisible", "--pid", str(pid))
            windows = found.stdout.split()
            return windows[0] if len(windows) == 1 and geometry(windows[0]) else None
        window = wait_until("the main window", shown, timeout=60)
        self.assertEqual(run("xdotool", "windowactivate", "--sync", window).returncode, 0)
        return window

    def move_by_title_bar(self, window, by):
        """Drags the window by the middle of its title bar, away from openbox's buttons at its
        ends; answers where it is then."""
        before = geometry(window)
        title = (before["x"] + before["outer_width"] // 2, before["y"] + before["title_bar"] // 2)
        moved = dict(before, x=before["x"] + by[0], y=before["y"] + by[1])
        self.drag(window, title, by, moved)
        return moved


class OneProfile(ThroughOpenbox):
    """build/selvan on a profile of the test's own under test-home/`name`, started and closed as a
    user does under openbox, for a unittest.TestCase."""

    def use_profile(self, name):
        home = os.path.join(BINARY, "test-home", name)
        shutil.rmtree(home, ignore_errors=True)
        self.env = {key: value for key, value in os.environ.items() if not key.startswith("SELVAN_DESKTOP_PREVIEW")}
        self.env.update({"XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                         "XDG_CONFIG_HOME": os.path.join(home, "config"), "NO_AT_BRIDGE": "1"})
        self.placement_file = os.path.join(home, "data", IDENTIFIER, "window.json")
        self.app = None
        self.addCleanup(self.stop_leftover)

    def stop_leftover(self):
        if self.app and self.app.poll() is None:
            self.app.kill()
            self.app.wait()

    def start(self):
        """Starts the application; answers its window once openbox shows it framed and active."""
        self.app = subprocess.Popen([os.path.join(BINARY, "selvan")], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.main_window(self.app.pid)

    def close(self):
        """Closes the window through openbox and answers what the application saved."""
        self.assertEqual(run("xdotool", "key", "alt+F4").returncode, 0)
        self.assertEqual(self.app.wait(timeout=60), 0)
        with open(self.placement_file, "rb") as f:
            return f.read()


class WindowPlacement(OneProfile, unittest.TestCase):
    def setUp(self):
        self.use_profile("window-placement")

    def test_starts_that_change_nothing_keep_the_window_and_the_file(self):
        seen = []
        for start in range(3):
            window = self.start()
            seen.append((geometry(window), self.close()))
        first_geometry, first_file = seen[0]
        self.assertRegex(first_file.decode(), r'^\{"frame":\{"x":-?\d+,"y":-?\d+,"width":\d+,"height":\d+\},'
                                              r'"mode":"normal"\}$')
        for start, (shown, saved) in enumerate(seen[1:], 2):
            with self.subTest(start=start):
                self.assertEqual(saved, first_file)
                self.assertEqual(shown, first_geometry)

    def test_a_window_the_user_moved_and_resized_comes_back_there(self):
        window = self.start()
        before = geometry(window)
        # Openbox's grip at the frame's bottom-right corner, two pixels in from the outer edges.
        corner = (before["x"] + before["outer_width"] - 2, before["y"] + before["outer_height"] - 2)
        resized = dict(before, width=before["width"] - 160, height=before["height"] - 90,
                       outer_width=before["outer_width"] - 160, outer_height=before["outer_height"] - 90)
        self.drag(window, corner, (-160, -90), resized)
        moved = self.move_by_title_bar(window, (-70, 30))
        saved = self.close()

        window = self.start()
        self.assertEqual(geometry(window), moved)
        self.assertEqual(self.close(), saved)


if __name__ == "__main__":
    unittest.main(verbosity=2)
