#!/usr/bin/env python3
"""One running copy per user session: build/selvan launched a second time, as a user clicking the
launcher again, under openbox (with-openbox.sh) in a session bus of this test's own
(tests/support/keyring/with-keyring.sh, which also gives the private credential store).

The second launch must end at once with status 0 and bring the running copy's window to the
front, shown again if it was minimised: no second window, no second sign-in, no second agent core.
Where no session bus can be reached, a launch still runs as a copy of its own.

One profile, one copy across sessions too: a launch on the same home in another session bus (the
same user on a second desktop) finds the data folder held, tells the user so in a dialog and on
standard error, and ends with a non-zero status, having started nothing and changed no file. The
first copy of that case runs with relative XDG folders, which count as unset.

What is on screen is read from the X server (xdotool: visible windows, their process, the active
window); the agent cores are the processes that run the stand-in core kit. Nothing sleeps to wait
for the application: every wait is a poll of a condition with a deadline, or a wait for a process.
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

TITLE = "Сельван"
# Ending at once is a D-Bus round trip; a second full copy never ends by itself.
SECOND_LAUNCH_ENDS_WITHIN = 20


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30)


def visible_windows():
    """The product's windows that are mapped on screen, each with the process that owns it."""
    # A search that meets a window as it goes (another client's window, or the frame openbox takes
    # down after it) ends with an X error and finds nothing: such a search is made again.
    for _ in range(50):
        search = run("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$")
        if "X Error" not in search.stderr:
            break
    found = search.stdout.split()
    return {window: run("xdotool", "getwindowpid", window).stdout.strip() for window in found}


def end_autolaunched_bus():
    """A bus GLib started for the X display (dbus-launch --autolaunch) lives as long as the display:
    it, its launcher and what it started (the accessibility bus ...) end here, and are waited for.
    Ours are those that have this test's private HOME."""
    def ours(pid):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                return f"HOME={os.environ['HOME']}".encode() in f.read().split(b"\0")
        except OSError:
            return False
    roots = [pid for pid in road.processes_with("--autolaunch=") if ours(pid)]
    for name in glob.glob(os.path.join(os.environ["HOME"], ".dbus", "session-bus", "*")):
        with open(name) as f:
            roots += [int(line.split("=", 1)[1]) for line in f if line.startswith("DBUS_SESSION_BUS_PID=")]
    found = set(roots)
    for root in roots:
        found |= set(road.processes_below(root))
    for pid in found:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    road.wait_ended(found, "the autolaunched bus gone")


def active_window():
    return run("xdotool", "getactivewindow").stdout.strip()


class SecondLaunch(unittest.TestCase):
    def setUp(self):
        self.kit = os.path.join(road.BINARY, "fixtures/core-kit")
        self.service = road.start_service()
        self.addCleanup(self.service.stop)
        self.auth_url = f"http://127.0.0.1:{self.service.port}/lab/native-api/"
        self.home = os.path.join(road.BINARY, "test-home", "second-launch", self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.home, ignore_errors=True)
        os.makedirs(self.home)
        self.env = {key: value for key, value in os.environ.items() if not key.startswith("SELVAN_DESKTOP_PREVIEW")}
        self.env.update({
            "XDG_DATA_HOME": os.path.join(self.home, "data"), "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "NO_AT_BRIDGE": "1",
            "SELVAN_DESKTOP_PREVIEW_AUTH_URL": self.auth_url,
            "SELVAN_DESKTOP_PREVIEW_CABINET_URL": f"http://127.0.0.1:{self.service.port}/app",
            "SELVAN_DESKTOP_PREVIEW_RUNTIME": self.kit,
        })
        self.launched = []
        self.addCleanup(self.stop_all)

    def launch(self, *args, env=None, cwd=None, command=()):
        log = open(os.path.join(self.home, f"launch-{len(self.launched) + 1}.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([*command, os.path.join(road.BINARY, "selvan"), *args], env=env or self.env, cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        proc.log = log.name
        self.launched.append(proc)
        return proc

    def stop_all(self):
        for proc in self.launched:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        # A core whose application was killed ends with its parent pipe; none may outlive the case.
        road.wait_until("no agent core left", lambda: not road.processes_with(self.kit), timeout=30)

    def window_of(self, proc):
        def shown():
            if proc.poll() is not None:
                raise AssertionError(f"the application ended with {proc.returncode}")
            mine = [w for w, pid in visible_windows().items() if pid == str(proc.pid)]
            return mine[0] if len(mine) == 1 else None
        return road.wait_until("the main window", shown, timeout=60)

    def minimise(self, window):
        self.assertEqual(run("xdotool", "windowminimize", "--sync", window).returncode, 0)
        self.assertNotIn(window, visible_windows())

    def second_launch_activates(self, first, window, *args):
        """Launches again and checks that the launch only brought `window` of `first` back: the
        same window, now on screen and focused, and the same agent core processes as before."""
        cores = road.processes_with(self.kit)
        second = self.launch(*args)
        try:
            status = second.wait(timeout=SECOND_LAUNCH_ENDS_WITHIN)
        except subprocess.TimeoutExpired:
            # What a second full copy made of the session, for the record, before it is stopped.
            windows = visible_windows()
            self.fail(f"the second launch still ran after {SECOND_LAUNCH_ENDS_WITHIN} s: "
                      f"{len(windows)} window(s) on screen, of processes {sorted(windows.values())} "
                      f"(first copy {first.pid}, second {second.pid}); agent core processes "
                      f"{len(cores)} before the launch, {len(road.processes_with(self.kit))} now")
        self.assertEqual(status, 0)
        self.assertIsNone(first.poll(), "the running copy ended")
        road.wait_until("the first window on screen again", lambda: window in visible_windows(), timeout=30)
        self.assertEqual(visible_windows(), {window: str(first.pid)})
        road.wait_until("the first window focused", lambda: active_window() == window, timeout=30)
        self.assertEqual(road.processes_with(self.kit), cores, "the agent core changed")

    def test_a_second_launch_brings_the_signed_in_window_back_and_starts_no_core(self):
        road.store_session(self.auth_url, self.service.control("/__control/session", {"fixture": True}))
        first = self.launch()
        window = self.window_of(first)
        # Signed in silently, the computer tab starts the core and shows it in a pane of its own,
        # the second web process of the window.
        road.wait_until("the agent core in the computer pane", lambda: road.processes_with(self.kit) and len(
            road.web_processes_below(first.pid)) >= 2, timeout=90)
        self.minimise(window)
        requests = len(self.service.log())

        self.second_launch_activates(first, window)
        self.assertEqual(self.service.log()[requests:], [], "the second launch spoke to the service")

    def test_a_second_automation_launch_before_sign_in_brings_the_window_back(self):
        first = self.launch()
        window = self.window_of(first)
        self.minimise(window)

        self.second_launch_activates(first, window, "--automation")

    def test_without_a_session_bus_a_launch_runs_as_a_copy_of_its_own(self):
        unreachable = "unix:path=" + os.path.join(self.home, "no-bus")
        # No address at all: GLib may start a bus for the X display (dbus-launch) or find none.
        for name, address in (("unreachable", unreachable), ("unset", None)):
            with self.subTest(bus=name):
                env = {key: value for key, value in self.env.items() if key != "DBUS_SESSION_BUS_ADDRESS"}
                if address:
                    env["DBUS_SESSION_BUS_ADDRESS"] = address
                app = self.launch(env=env)
                window = self.window_of(app)
                self.assertEqual(run("xdotool", "windowactivate", "--sync", window).returncode, 0)
                self.assertEqual(run("xdotool", "key", "alt+F4").returncode, 0)
                self.assertEqual(app.wait(timeout=60), 0)
                if address is None:
                    end_autolaunched_bus()

    def test_a_copy_in_another_session_on_the_same_profile_ends_and_touches_nothing(self):
        road.store_session(self.auth_url, self.service.control("/__control/session", {"fixture": True}))
        identifier = identifier_of_build()
        profile = os.path.join(os.environ["HOME"], ".local", "share", identifier)
        started_in = os.path.join(self.home, "started-in")
        os.makedirs(started_in)
        # Relative XDG folders are invalid and ignored: the data folder is the default one.
        first = self.launch(env=dict(self.env, XDG_DATA_HOME="reldata", XDG_CACHE_HOME="relcache"), cwd=started_in)
        window = self.window_of(first)
        # At rest: the core shown in its pane, the window's placement written.
        road.wait_until("the agent core in the computer pane", lambda: road.processes_with(self.kit) and len(
            road.web_processes_below(first.pid)) >= 2, timeout=90)
        road.wait_until("the placement written", lambda: os.path.isfile(os.path.join(profile, "window.json")),
                        timeout=30)
        self.assertTrue(os.path.isfile(os.path.join(profile, "instance.lock")))
        self.assertTrue(os.path.isdir(os.path.join(profile, "webkit")))
        self.assertEqual(os.listdir(started_in), [])

        cores = road.processes_with(self.kit)
        files = tree(profile, skip="webkit")
        requests = len(self.service.log())
        # The same user in another session: another session bus on the same home and display.
        other = {key: value for key, value in self.env.items() if key != "DBUS_SESSION_BUS_ADDRESS"}
        other["XDG_DATA_HOME"] = os.path.join(os.environ["HOME"], ".local", "share")
        second = self.launch(env=other, command=("dbus-run-session", "--"))

        def dialog():
            if second.poll() is not None:
                raise AssertionError(f"the second copy ended with {second.returncode} before its dialog")
            others = [w for w, pid in visible_windows().items() if pid != str(first.pid)]
            return others[0] if len(others) == 1 else None
        message = road.wait_until("the second copy's dialog", dialog, timeout=60)
        self.assertEqual(run("xdotool", "windowactivate", "--sync", message).returncode, 0)
        self.assertEqual(run("xdotool", "key", "Escape").returncode, 0)
        self.assertEqual(second.wait(timeout=SECOND_LAUNCH_ENDS_WITHIN), 1)
        with open(second.log, encoding="utf-8") as f:
            said = f.read()
        self.assertIn("«Сельван» уже запущен в другом сеансе этого пользователя.\n", said)

        self.assertIsNone(first.poll(), "the running copy ended")
        # The second copy has ended, but openbox takes its dialog's frame down on its own time:
        # read until only the running copy's window is on screen.
        only_first = {window: str(first.pid)}
        shown = road.wait_until("the running copy's window alone on screen",
                                lambda: (lambda found: found if found == only_first else None)(visible_windows()),
                                timeout=10)
        self.assertEqual(shown, only_first)
        self.assertEqual(road.processes_with(self.kit), cores, "the agent core changed")
        after = tree(profile, skip="webkit")
        self.assertEqual({name for name in files.keys() | after.keys() if files.get(name) != after.get(name)}, set(),
                         "the data folder changed")
        self.assertEqual(self.service.log()[requests:], [], "the second copy spoke to the service")
        self.assertFalse(os.path.exists(os.path.join(started_in, "reldata")))


def identifier_of_build():
    with open(os.path.join(road.BINARY, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("SELVAN_IDENTIFIER:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("no SELVAN_IDENTIFIER in the build's cache")


def tree(folder, skip):
    """Every file below `folder` but the `skip` folder, with its bytes."""
    found = {}
    for root, folders, names in os.walk(folder):
        if root == folder and skip in folders:
            folders.remove(skip)
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


if __name__ == "__main__":
    unittest.main(verbosity=2)
