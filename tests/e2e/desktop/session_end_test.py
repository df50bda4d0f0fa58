#!/usr/bin/env python3
"""Every way a desktop session can end keeps the main window where the user left it.

build/selvan runs under an X server and an openbox of the test's own (Xvfb), in a process group
of its own, as a session runs it. Its window is moved through openbox, then the application is
ended as a desktop session ends it:
- SIGHUP alone;
- SIGTERM and at once SIGHUP (how systemd stops a session's scope at logout);
- SIGKILL once the window has rested after the move (nothing runs at the end);
- the X server ended under it (the display goes away at logout; nothing runs at the end).
A start as nohup makes one (SIGHUP ignored) must outlive a SIGHUP and still end on SIGTERM.
Each ending is followed by a start on a display of its own, where the window must come back at
the moved place. A line per ending on standard error tells what it left.

Run on a session bus of its own (tests/support/session/session.py --bus): the application is unique
on the bus, and the bus must be the test's own. The X servers and window managers are this test's
own and ended by it.

Nothing sleeps to wait for the application: every wait is a poll of a condition with a deadline
(the rest after a move is awaited by polling window.json), or a wait for a process to end.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402
from window_placement_test import BINARY, IDENTIFIER, ThroughOpenbox, geometry, run, wait_until  # noqa: E402

OPENBOX_RC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openbox-rc.xml")


class Display:
    """An Xvfb of its own, managed by openbox; DISPLAY names it for the X tools while it runs."""

    def __init__(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):  # Xvfb writes its display number once it listens
            chunk = os.read(read, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read)
        self.name = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.name
        folder = tempfile.mkdtemp(prefix="selvan-openbox-")
        try:
            ready = os.path.join(folder, "ready")
            os.mkfifo(ready)
            self.openbox = subprocess.Popen(["openbox", "--sm-disable", "--config-file", OPENBOX_RC,
                                             "--startup", f"sh -c 'echo > {ready}'"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            fd = os.open(ready, os.O_RDONLY | os.O_NONBLOCK)
            try:
                # Openbox runs its start-up command once it manages the screen.
                def managed():
                    if self.openbox.poll() is not None:
                        raise RuntimeError("openbox ended")
                    return os.read(fd, 16)
                wait_until("openbox to manage the screen", managed, timeout=30)
            finally:
                os.close(fd)
        finally:
            shutil.rmtree(folder)

    def end(self):
        for process in (self.openbox, self.xvfb):
            if process.poll() is None:
                process.terminate()
            process.wait(timeout=30)


class SessionEnds(ThroughOpenbox, unittest.TestCase):
    def setUp(self):
        home = os.path.join(BINARY, "test-home", "session-ends")
        shutil.rmtree(home, ignore_errors=True)
        self.program = os.path.join(BINARY, "selvan")
        self.env = {key: value for key, value in os.environ.items() if not key.startswith("SELVAN_DESKTOP_PREVIEW")}
        self.env.update({"XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                         "XDG_CONFIG_HOME": os.path.join(home, "config"), "NO_AT_BRIDGE": "1"})
        self.placement_file = os.path.join(home, "data", IDENTIFIER, "window.json")
        self.display = None
        self.app = None
        self.addCleanup(self.stop_everything)

    def stop_application(self):
        if self.app and self.app.poll() is None:
            os.killpg(self.app.pid, signal.SIGKILL)
            self.app.wait()

    def stop_everything(self):
        self.stop_application()
        if self.display:
            self.display.end()
            self.display = None

    def start(self, hangups_ignored=False):
        """The application on the running display (a new one when there is none), leading a
        process group of its own; answers its window. With hangups_ignored it starts as nohup
        starts a program: SIGHUP ignored, which exec keeps."""
        if self.display is None:
            self.display = Display()
        ignore = (lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)) if hangups_ignored else None
        self.app = subprocess.Popen([self.program], env=dict(self.env, DISPLAY=self.display.name),
                                    start_new_session=True, preexec_fn=ignore,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.main_window(self.app.pid)

    def saved_corner(self):
        """The corner of the frame in window.json, or None."""
        try:
            with open(self.placement_file) as f:
                frame = json.load(f).get("frame")
        except (OSError, ValueError):
            return None
        return (frame["x"], frame["y"]) if frame else None

    def rest(self, moved):
        """Waits until the window's rest after the move has reached window.json, or 15 seconds
        without it; the start after the ending tells whether it did."""
        try:
            wait_until("the moved window in window.json", lambda: self.saved_corner() == (moved["x"], moved["y"]),
                       timeout=15)
        except AssertionError:
            pass

    # ---- the endings: each answers the application's exit status ------------------------------

    def hang_up(self, moved):
        os.killpg(self.app.pid, signal.SIGHUP)
        return self.app.wait(timeout=60)

    def log_out(self, moved):
        os.killpg(self.app.pid, signal.SIGTERM)
        os.killpg(self.app.pid, signal.SIGHUP)
        return self.app.wait(timeout=60)

    def kill_after_rest(self, moved):
        self.rest(moved)
        os.killpg(self.app.pid, signal.SIGKILL)
        return self.app.wait(timeout=60)

    def end_the_display(self, moved):
        self.rest(moved)
        self.display.end()
        self.display = None
        return self.app.wait(timeout=60)

    def test_the_window_comes_back_where_it_was_moved_after_every_ending(self):
        # Each ending moves the window elsewhere within the screen: a corner on no monitor is not
        # restored, and openbox resists a drag past the screen's bottom edge, which the default
        # frame nearly touches.
        endings = [("SIGHUP", self.hang_up, (-30, -5), 0),
                   ("SIGTERM and at once SIGHUP", self.log_out, (40, -10), 0),
                   ("SIGKILL after the rest", self.kill_after_rest, (-60, -15), None),
                   ("the X server ended", self.end_the_display, (70, -20), None)]
        for name, end, by, expected_status in endings:
            # A copy a failed ending left running would only be activated by the next start.
            self.stop_application()
            with self.subTest(ending=name):
                if os.path.exists(self.placement_file):
                    os.remove(self.placement_file)  # each ending starts from the default place
                window = self.start()
                moved = self.move_by_title_bar(window, by)
                status = end(moved)
                saved = self.saved_corner()
                # The start after the hangup doubles as a start under nohup (checked below).
                hangups_ignored = end == self.hang_up
                window = self.start(hangups_ignored=hangups_ignored)
                shown = geometry(window)
                print(f"{name}: exit status {status}; window.json holds the corner {saved}, the window was moved to"
                      f" {(moved['x'], moved['y'])} and came back at {(shown['x'], shown['y'])}", file=sys.stderr)
                self.assertEqual(shown, moved)
                if expected_status is not None:
                    self.assertEqual(status, expected_status)
                if hangups_ignored:
                    self.survive_hangup_then_terminate(window)
                    continue
                self.assertEqual(run("xdotool", "key", "alt+F4").returncode, 0)
                self.assertEqual(self.app.wait(timeout=60), 0)

    def test_a_hangup_while_webkit_launches_a_sandboxed_process_ends_the_application_with_zero(self):
        """WebKit launches each web process under bubblewrap beside a D-Bus proxy and waits for both;
        a hangup of the process group (a terminal closing, a logout) reaches them in the middle of
        it. The application must still end as on any hangup, with status 0, and leave nothing
        running. Caught as the first D-Bus proxy's bubblewrap appears below the application: the
        launch of the shell page's web process, which every start makes."""
        self.display = Display()
        for attempt in range(3):
            with self.subTest(attempt=attempt), tempfile.TemporaryFile() as said:
                self.app = subprocess.Popen([self.program], env=dict(self.env, DISPLAY=self.display.name),
                                            start_new_session=True, stdout=subprocess.DEVNULL, stderr=said)
                wait_until("WebKit to launch the D-Bus proxy under bubblewrap",
                           lambda: self.app.poll() is not None or road.processes_below_with(self.app.pid, "xdg-dbus-proxy"),
                           timeout=60, interval=0.002)
                started = list(road.processes_below(self.app.pid))
                os.killpg(self.app.pid, signal.SIGHUP)
                status = self.app.wait(timeout=60)
                said.seek(0)
                self.assertEqual(status, 0, said.read().decode(errors="replace"))
                road.wait_ended(started, "the application's processes to end")

    def webkit_processes(self):
        """WebKit's processes the application started (its web and network processes, the web ones
        below their sandbox's bubblewrap processes): pid → name."""
        found = {}
        for pid in road.processes_below(self.app.pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    name = os.path.basename(f.read().split(b"\0")[0].decode(errors="replace"))
            except OSError:
                continue
            if name.startswith("WebKit"):
                found[pid] = name
        return found

    def survive_hangup_then_terminate(self, window):
        """A hangup the application was started to ignore (nohup) leaves it running, whole: the
        hangup goes to its process group, as a shell sends it to a job when its terminal closes,
        and reaches WebKit's web and network processes too. After it the application still
        follows a move of its window and saves the new place at the rest, which only a running
        application does, and every WebKit process it had still runs (none ended or replaced).
        SIGTERM then still ends it as an exit request."""
        webkit = self.webkit_processes()
        self.assertTrue({"WebKitWebProcess", "WebKitNetworkProcess"} <= set(webkit.values()), webkit)
        os.killpg(self.app.pid, signal.SIGHUP)
        moved = self.move_by_title_bar(window, (30, -5))
        wait_until("the window moved after SIGHUP in window.json",
                   lambda: self.app.poll() is not None or self.saved_corner() == (moved["x"], moved["y"]), timeout=30)
        self.assertIsNone(self.app.poll(), "the application ended on a SIGHUP it was started to ignore")
        self.assertEqual(self.saved_corner(), (moved["x"], moved["y"]))
        gone = {pid: name for pid, name in webkit.items() if self.webkit_processes().get(pid) != name}
        self.assertEqual(gone, {}, "WebKit's processes ended on the hangup")
        os.killpg(self.app.pid, signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=60), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
