#!/usr/bin/env python3
"""A locked keyring never signs the user out: build/selvan under Xvfb, driven by WebKitWebDriver,
with a stored session in a login keyring that is locked when the application starts (run under
tests/support/keyring/with-keyring.sh; keyring-control locks and unlocks it).

The silent restore asks the keyring to unlock, and the desktop's prompt (gcr-prompter, on the test's
display) appears; the user presses Escape. The start screen must then say that the keyring could
not be opened and offer the retry, not the sign-in buttons. The retry asks the keyring again: the
prompt comes back. Once the keyring is open, the retry restores the session and the computer pane
shows; the record was never replaced meanwhile.
"""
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


class LockedKeyring(unittest.TestCase):
    def setUp(self):
        road.preview_application(self)

    def record(self):
        """The stored record's bytes, read by another client of the keyring (which must be open)."""
        found = run("secret-tool", "search", "--all", "service", "ru.selvan.desktop.preview.auth")
        lines = [line for line in found.stdout.splitlines() if line.startswith("secret = ")]
        self.assertEqual(len(lines), 1, found.stdout + found.stderr)
        return lines[0]

    def dismiss_prompt(self):
        """Waits for the desktop's unlock prompt and dismisses it with Escape, as a user would."""
        shown = run("xdotool", "search", "--sync", "--onlyvisible", "--class", "gcr-prompter")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        road.screenshot("locked-keyring-01-prompt")
        # The prompt grabs the keyboard: the key reaches it.
        self.assertEqual(run("xdotool", "key", "Escape").returncode, 0)
        road.wait_until("the prompt gone", lambda: run(
            "xdotool", "search", "--onlyvisible", "--class", "gcr-prompter").returncode != 0, timeout=30)

    def test_a_dismissed_unlock_is_the_store_failure_with_a_retry_that_asks_again(self):
        road.store_session(self.auth_url, self.service.control("/__control/session", {"fixture": True}))
        stored = self.record()
        self.assertEqual(run(KEYRING_CONTROL, "lock").returncode, 0)
        d = self.driver
        d.start(RECORD_EXIT, ["--automation"])

        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                self.dismiss_prompt()
                failed = d.wait_phase("auth-failed", timeout=60)
                d.painted()
                road.screenshot(f"locked-keyring-02-failed-{attempt}")
                self.assertEqual(failed["detail"], STORE_FAILURE)
                self.assertTrue(d.run_sync(
                    "const b = document.getElementById('retry');"
                    "return b.checkVisibility() && b.textContent === 'Повторить проверку';"))
                self.assertFalse(d.run_sync(
                    "const b = document.querySelector(\"button[data-provider='yandex']\");"
                    "return !!b && b.checkVisibility();"), "the sign-in buttons show")
                # The retry asks the keyring again, and the prompt comes back (dismissed above).
                if attempt == 1:
                    d.click("#retry")

        self.assertEqual(run(KEYRING_CONTROL, "unlock").returncode, 0)
        self.assertEqual(self.record(), stored, "the record changed while it could not be read")
        self.assertEqual(self.service.log(), [], "the service was asked while the keyring was locked")
        d.click("#retry")
        d.wait_phase("visible", tab="computer", timeout=90)
        d.painted()
        road.screenshot("locked-keyring-03-restored")
        road.close_application(self, d, self.exit_fd)


if __name__ == "__main__":
    unittest.main(verbosity=2)
