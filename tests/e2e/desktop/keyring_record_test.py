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
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402
# The locked gnome-keyring's test: its launcher, its keyring control and the store failure's text.
import locked_keyring_test as locked  # noqa: E402

RECORD_EXIT, KEYRING_CONTROL, STORE_FAILURE = locked.RECORD_EXIT, locked.KEYRING_CONTROL, locked.STORE_FAILURE
run = locked.run


class Application(unittest.TestCase):
    def setUp(self):
        road.preview_application(self)
        # A writer of our own keeps the FIFO from reading as ended between two starts, so that
        # select() waits for the next status instead of reporting end of file.
        keep = os.open(self.exit_fifo, os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, keep)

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
    the retry, or at the next start's prompt, the session is restored without a new sign-in."""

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

        # Locked again before the next start, and unlocked at its prompt: restored at once.
        self.steer("Lock")
        d.start(RECORD_EXIT, ["--automation"])
        d.wait_phase("visible", tab="computer", timeout=90)
        self.assertFalse([r for r in self.service.log() if r["path"].endswith("/authorize")], "signed in anew")
        road.close_application(self, d, self.exit_fd)


class MovedDefault(Application):
    """The record (a signed-out user's: the device id alone) lies in the login keyring; the user
    then made another keyring the default. A sign-in stores the session and the gateway key into
    that same record, and the next start restores them without a sign-in or another key."""

    def setUp(self):
        super().setUp()
        self.visits = road.BrowserVisits(road.install_browser())
        self.addCleanup(self.visits.close)
        # GIO's default proxy resolver reads GSettings, whose schemas the private XDG folders of
        # the stand-in browser hide.
        os.environ["GIO_USE_PROXY_RESOLVER"] = "libproxy"

    def records(self):
        found = run("secret-tool", "search", "--all", "xdg:schema", "ru.selvan.desktop.Credential")
        return [json.loads(line.split(" = ", 1)[1]) for line in found.stdout.splitlines()
                if line.startswith("secret = ")]

    def authorize_requests(self):
        return len([r for r in self.service.log() if r["path"].endswith("/authorize")])

    def test_a_sign_in_is_kept_in_the_record_that_is_read(self):
        stored = road.store_session(self.auth_url, None)
        self.assertEqual(run(KEYRING_CONTROL, "create", "second").returncode, 0)
        self.assertEqual(run(KEYRING_CONTROL, "default", "second").returncode, 0)
        d = self.driver
        d.start(RECORD_EXIT, ["--automation"])
        d.wait_phase("auth-sign-in", timeout=60)
        road.wait_until("the provider buttons", lambda: d.run_sync(
            "return document.getElementById('providers').checkVisibility();"), timeout=10)
        time.sleep(0.5)  # input timing: a click right after the screen appeared reads as a double click's tail
        d.click("button[data-provider='yandex']")
        d.wait_phase("visible", tab="computer", timeout=90)
        self.assertIsNotNone(self.visits.read(), "the system browser was never opened")
        road.close_application(self, d, self.exit_fd)
        signed_in = self.authorize_requests()
        self.assert_one_record(stored)

        d.start(RECORD_EXIT, ["--automation"])
        d.wait_phase("visible", tab="computer", timeout=90)
        self.assertEqual(self.authorize_requests(), signed_in, "signed in again")
        road.close_application(self, d, self.exit_fd)
        self.assert_one_record(stored)

    def assert_one_record(self, stored):
        """One item of ours, the stored device id's, holds the session and the one key asked for."""
        records = self.records()
        self.assertEqual(len(records), 1, records)
        self.assertEqual(records[0]["device_id"], stored["device_id"])
        self.assertIsNotNone(records[0]["session"], records)
        self.assertIsNotNone(records[0]["gateway"], records)
        self.assertEqual(self.key_requests(), 1, "a new gateway key was asked for")


if __name__ == "__main__":
    unittest.main(verbosity=2)
