#!/usr/bin/env python3
"""No test outlives what it started: the pieces of the test harness that end processes.

- record_exit.sh, the launcher the WebDriver tests start the application through, hands over the
  exit status and ends also when nobody reads its FIFO any more;
- session.py fails a test that leaves a process running, names it and kills it, also one that
  forked away into a session of its own, and keeps the status of a test that ended cleanly;
- with --bus, the services the private bus activated (a gnome-keyring here) end with the test and
  are not called the test's;
- with-keyring.sh ends its keyring daemon before it returns.

Every wait is bounded: a process that blocks for ever fails the case instead of holding the run.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SESSION = os.path.join(HERE, "session.py")
RECORD_EXIT = os.path.join(SOURCE, "tests/e2e/shell/record_exit.sh")
WITH_KEYRING = os.path.join(SOURCE, "tests/support/keyring/with-keyring.sh")
BOUND = 20  # seconds; far more than any case takes


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="selvan-session-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_bounded(self, command, env=None):
        """Runs command; a run still going after BOUND seconds is killed and fails the case."""
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            out, err = proc.communicate()
            self.fail(f"{command[0]} still running after {BOUND} s:\n{err}")
        return proc.returncode, out, err


class RecordExit(Case):
    def launch(self):
        """record_exit.sh with an application that ends with status 7, its FIFO made."""
        fifo = os.path.join(self.dir, "exit")
        os.mkfifo(fifo)
        env = dict(os.environ, SELVAN_APP="/bin/sh", SELVAN_EXIT_FIFO=fifo)
        return fifo, env, [RECORD_EXIT, "-c", "exit 7"]

    def test_without_a_reader_the_launcher_ends_with_the_status_of_the_application(self):
        # A test that closed its end of the FIFO before the application ended.
        _, env, command = self.launch()
        status, _, _ = self.run_bounded(command, env)
        self.assertEqual(status, 7)

    def test_a_reader_gets_the_status(self):
        fifo, env, command = self.launch()
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        status, _, _ = self.run_bounded(command, env)
        self.assertEqual(status, 7)
        self.assertEqual(os.read(reader, 64), b"7\n")


class Session(Case):
    def session(self, *command, bus=False, grace=1):
        options = ["--bus"] if bus else []
        return self.run_bounded([SESSION, *options, "--grace", str(grace), "--", *command])

    def test_the_status_of_a_test_that_ends_all_it_started_is_kept(self):
        for script, want in (("true", 0), ("exit 3", 3), ("sleep 0.1 & wait", 0), ("kill -TERM $$", 128 + 15)):
            with self.subTest(script=script):
                status, _, err = self.session("sh", "-c", script)
                self.assertEqual(status, want, err)
                self.assertNotIn("left", err)

    def test_a_process_left_running_fails_the_test_and_is_ended(self):
        cases = [
            ("child in the background", "sleep 300 & echo $!"),
            # Its parent gone, it comes to session.py as the subreaper.
            ("daemon in a session of its own", "sh -c 'setsid sleep 300 & echo $!'"),
            # The writer of the exit FIFO as it was: blocked in opening a FIFO that nobody reads.
            ("blocked FIFO writer", f"mkfifo {self.dir}/fifo; (echo 0 > {self.dir}/fifo) & echo $!"),
            ("failed test", "sleep 300 & echo $!; exit 5"),
        ]
        for name, script in cases:
            with self.subTest(name):
                status, out, err = self.session("sh", "-c", script)
                self.assertEqual(status, 5 if name == "failed test" else 1, err)
                self.assertIn("the test left 1 process(es) running", err)
                pid = int(out.split()[0])
                self.assertIn(f"  {pid} ", err)
                self.assertFalse(alive(pid), f"{name}: {pid} still runs")

    def test_a_process_that_ends_within_the_grace_is_not_left_behind(self):
        status, _, err = self.session("sh", "-c", "sleep 0.3 &", grace=10)
        self.assertEqual(status, 0, err)

    def test_services_of_the_private_bus_end_with_it_and_are_not_the_tests(self):
        # A Secret Service client with no daemon running: the bus starts gnome-keyring-daemon.
        home = os.path.join(self.dir, "home")
        os.makedirs(home, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=self.dir, XDG_DATA_HOME=os.path.join(home, "data"))
        script = ("secret-tool search --all nothing here >/dev/null 2>&1;"
                  " gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
                  " --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets")
        proc = subprocess.run([SESSION, "--bus", "--grace", "1", "--", "sh", "-c", script], env=env,
                              capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("left", proc.stderr)
        pid = int(proc.stdout.strip().strip("(),").split()[-1])
        self.assertFalse(alive(pid), "the activated gnome-keyring-daemon outlived the session")


class WithKeyring(Case):
    def test_the_keyring_daemon_ends_before_the_wrapper_returns(self):
        script = ("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
                  " --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets")
        status, out, err = self.run_bounded([WITH_KEYRING, "sh", "-c", script])
        self.assertEqual(status, 0, err)
        pid = int(out.strip().strip("(),").split()[-1])
        self.assertFalse(alive(pid), "gnome-keyring-daemon outlived with-keyring.sh")


if __name__ == "__main__":
    unittest.main(verbosity=2)
