#!/usr/bin/env python3
"""The stored record on Secret Services other than one plain, open gnome-keyring: build/selvan under
Xvfb, driven by WebKitWebDriver. Each class runs alone, under its own service:

  keyring_record_test.py HidingStore    under with-keyring.sh --hiding (hiding_store.py: a store
                                        that lists nothing while locked, as a password manager's)
  keyring_record_test.py MovedDefault   under with-keyring.sh (gnome-keyring with a second keyring
                                        made the default after the record was stored)
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

RECORD_EXIT = os.path.join(road.SOURCE, "tests/e2e/shell/record_exit.sh")
KEYRING_CONTROL = os.path.join(road.BINARY, "tests/support/keyring/keyring-control")
STORE_FAILURE = "Не удалось открыть системное хранилище входа."


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60)


class Application(unittest.TestCase):
    def setUp(self):
        road.preview_application(self)

    def store_session(self):
        road.store_session(self.auth_url, self.service.control("/__control/session", {"fixture": True}))

    def sign_in_shown(self):
        return self.driver.run_sync(
            "const b = document.querySelector(\"button[data-provider='yandex']\");"
            "return !!b && b.checkVisibility();")

    def key_requests(self):
        return len([r for r in self.service.log() if r["path"].endswith("/gateway-key")])


class HidingStore(Application):
    """The store locked itself (idle, or with the screen) and hides its items: the start asks it to
    unlock. Dismissed, that is the store failure with its retry and the record stays; unlocked at
    the retry, the session is restored without a new sign-in."""

    def steer(self, method, *args):
        done = run("gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                   "--object-path", "/ru/selvan/test/HidingStore", "--method", "ru.selvan.test.HidingStore." + method,
                   *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_a_locked_store_is_the_failure_with_a_retry_and_the_record_is_kept(self):
        self.store_session()
        stored = self.steer("Dump")
        self.steer("Lock")
        self.steer("SetPrompt", "dismiss")
        d = self.driver
        d.start(RECORD_EXIT, ["--automation"])

        failed = d.wait_phase("auth-failed", timeout=60)
        d.painted()
        road.screenshot("keyring-record-01-hidden-failed")
        self.assertEqual(failed["detail"], STORE_FAILURE)
        self.assertTrue(d.run_sync(
            "const b = document.getElementById('retry');"
            "return b.checkVisibility() && b.textContent === 'Повторить проверку';"))
        self.assertFalse(self.sign_in_shown(), "the sign-in buttons show")
        self.assertEqual(self.steer("Dump"), stored, "the record changed while it could not be read")
        self.assertEqual(self.service.log(), [], "the service was asked while the store was locked")

        self.steer("SetPrompt", "accept")
        d.click("#retry")
        d.wait_phase("visible", tab="computer", timeout=90)
        d.painted()
        road.screenshot("keyring-record-02-hidden-restored")
        self.assertFalse([r for r in self.service.log() if r["path"].endswith("/authorize")], "signed in anew")
        road.close_application(self, d, self.exit_fd)


class MovedDefault(Application):
    """The record lies in the login keyring; the user then made another keyring the default. The
    start restores the session and stores the gateway key it was given into that same record, so
    the next start reads the key back instead of asking for another."""

    def records(self):
        found = run("secret-tool", "search", "--all", "xdg:schema", "ru.selvan.desktop.Credential")
        return [json.loads(line.split(" = ", 1)[1]) for line in found.stdout.splitlines()
                if line.startswith("secret = ")]

    def test_the_record_is_written_where_it_is_read(self):
        self.store_session()
        self.assertEqual(run(KEYRING_CONTROL, "create", "second").returncode, 0)
        self.assertEqual(run(KEYRING_CONTROL, "default", "second").returncode, 0)
        d = self.driver
        for start in (1, 2):
            with self.subTest(start=start):
                d.start(RECORD_EXIT, ["--automation"])
                d.wait_phase("visible", tab="computer", timeout=90)
                road.close_application(self, d, self.exit_fd)
                records = self.records()
                self.assertEqual(len(records), 1, records)
                self.assertIsNotNone(records[0]["session"], records)
                self.assertIsNotNone(records[0]["gateway"], records)
                self.assertEqual(self.key_requests(), 1, "a new gateway key was asked for")


if __name__ == "__main__":
    unittest.main(verbosity=2)
