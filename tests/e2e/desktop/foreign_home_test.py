#!/usr/bin/env python3
"""A home folder whose name is not UTF-8 (Cyrillic in KOI8-R bytes, as an old system named it), no
XDG_*_HOME set, a Russian desktop (ru_RU.KOI8-R or ru_RU.UTF-8, compiled into build/test-locales)
with its private runtime folder, and the program started from an empty folder: nothing appears in that folder, and
what the program keeps lies in its private (0700) folders under the home, or in the runtime folder.

- build/selvan itself: started, shown, ended by SIGTERM (its orderly quit); window.json under the
  home, and one line on stderr says that the pages keep no data on disk and why.
- build/selvan with no runtime folder, where GLib names the cache folder under the home as one:
  WebKit could not name its sandbox's sockets there, so the pages run unconfined and say so.
- the panes: a pane held by its main-frame rule list, whose store WebKit cannot take under the
  cache folder's name (the window shell's own test of a failing pane load, run in that home).

Run on a session bus of its own under Xvfb (selvan_e2e_test). Nothing sleeps: every wait is a poll
of a condition with a deadline, or a wait for the process to end.
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

IDENTIFIER = "ru.selvan.desktop.preview"
SHELL_IDENTIFIER = "ru.selvan.desktop.e2e"  # the window shell's own tests
HOME_NAME = "Пётр".encode("koi8-r")
PANE_TEST = "ShellWindow.APaneWhoseLoadFailsShowsItsMessageAndLoadsAgainWhenShownOrAsked"


def tree(folder):
    """Every path below `folder`, as bytes relative to it."""
    found = []
    for top, dirs, files in os.walk(os.fsencode(folder)):
        found += [os.path.relpath(os.path.join(top, name), os.fsencode(folder)) for name in dirs + files]
    return sorted(found)


class ForeignHome(unittest.TestCase):
    def setUp(self):
        root = os.path.join(road.BINARY, "test-home", "foreign-home", self._testMethodName)
        shutil.rmtree(os.fsencode(root), ignore_errors=True)
        self.home = os.path.join(os.fsencode(root), HOME_NAME)
        self.work = os.path.join(root, "work")  # where the program is started from
        for folder in (self.home, self.work):
            os.makedirs(folder, mode=0o700)
        # A runtime folder as short as a desktop's (/run/user/<uid>), which leaves WebKit's sandbox
        # room for its sockets.
        self.run_dir = tempfile.mkdtemp(prefix="selvan-run-")
        self.addCleanup(shutil.rmtree, self.run_dir, True)
        self.env = {k: v for k, v in os.environb.items()
                    if not k.startswith(b"SELVAN_DESKTOP_PREVIEW")
                    and k not in (b"XDG_DATA_HOME", b"XDG_CACHE_HOME", b"XDG_CONFIG_HOME", b"XDG_STATE_HOME",
                                  b"LC_ALL", b"LANGUAGE")}
        self.env.update({b"HOME": self.home, b"XDG_RUNTIME_DIR": os.fsencode(self.run_dir), b"NO_AT_BRIDGE": b"1",
                         b"LANG": b"ru_RU.UTF-8", b"LOCPATH": os.fsencode(os.path.join(road.BINARY, "test-locales"))})
        self.app = None
        self.addCleanup(self.stop_leftover)

    def stop_leftover(self):
        if self.app and self.app.poll() is None:
            os.killpg(self.app.pid, signal.SIGKILL)
            self.app.wait()

    def assert_private(self, *parts):
        folder = os.path.join(self.home, *[os.fsencode(p) for p in parts])
        self.assertTrue(os.path.isdir(folder), folder)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)

    def test_the_program_writes_nothing_where_it_was_started(self):
        # The locale of the old system that named the home.
        self.env[b"LANG"] = b"ru_RU.KOI8-R"
        self.app = subprocess.Popen([os.path.join(road.BINARY, "selvan")], cwd=self.work, env=self.env,
                                    start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        road.wait_until("the main window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.app.pid)], capture_output=True).stdout.strip())
        # WebKit's network process, which lays out the pages' storage as it starts.
        road.wait_until("WebKit's network process", lambda: "WebKitNetworkPr" in road.processes_below(self.app.pid).values())
        self.app.send_signal(signal.SIGTERM)
        _, err = self.app.communicate(timeout=60)
        self.assertEqual(self.app.returncode, 0, err.decode(errors="replace"))

        self.assertEqual(tree(self.work), [])
        self.assert_private(".local", "share", IDENTIFIER)
        self.assert_private(".cache", IDENTIFIER)
        self.assertTrue(os.path.isfile(os.path.join(self.home, b".local/share", IDENTIFIER.encode(), b"window.json")))
        said = [line for line in err.decode(errors="replace").splitlines() if "keep no data on disk" in line]
        self.assertEqual(len(said), 1, err.decode(errors="replace"))
        self.assertIn("not UTF-8", said[0])

    def test_without_a_runtime_folder_the_program_starts_with_its_pages_unconfined(self):
        # GLib then gives the cache folder under the home as the runtime folder, where WebKit's
        # sandbox would make its sockets: WebKit cannot name it, so the pages run without the
        # sandbox instead of ending the program at its first web process. The home is short, as a
        # desktop's is, so that only its name stands in the sandbox's way.
        short_root = tempfile.mkdtemp(prefix="selvan-fh-")
        self.addCleanup(shutil.rmtree, short_root, True)
        self.home = os.path.join(os.fsencode(short_root), HOME_NAME)
        os.makedirs(self.home, mode=0o700)
        self.env[b"HOME"] = self.home
        del self.env[b"XDG_RUNTIME_DIR"]
        self.app = subprocess.Popen([os.path.join(road.BINARY, "selvan")], cwd=self.work, env=self.env,
                                    start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        road.wait_until("the main window", lambda: self.app.poll() is not None or subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.app.pid)], capture_output=True).stdout.strip())
        road.wait_until("a web process", lambda: self.app.poll() is not None or
                        "WebKitWebProces" in road.processes_below(self.app.pid).values())
        self.app.send_signal(signal.SIGTERM)
        _, err = self.app.communicate(timeout=60)
        said = err.decode(errors="replace")
        self.assertEqual(self.app.returncode, 0, said)
        unconfined = [line for line in said.splitlines() if "without WebKit's sandbox" in line]
        self.assertEqual(len(unconfined), 1, said)
        self.assertIn("not UTF-8", unconfined[0])
        self.assertEqual(tree(self.work), [])

    def test_a_pane_held_by_its_rule_list_loads_and_writes_nothing_where_it_was_started(self):
        shell_test = subprocess.run([os.environ["SELVAN_SHELL_E2E"], f"--gtest_filter={PANE_TEST}"], cwd=self.work,
                                    env=self.env, capture_output=True, timeout=120)
        self.assertEqual(shell_test.returncode, 0, shell_test.stdout.decode(errors="replace")[-3000:] +
                         shell_test.stderr.decode(errors="replace")[-3000:])
        self.assertEqual(tree(self.work), [])
        rules = os.path.join(self.run_dir, SHELL_IDENTIFIER, "rules")
        self.assertTrue(os.listdir(rules), "the rule lists are compiled in the runtime folder")


if __name__ == "__main__":
    unittest.main(verbosity=2)
