#!/usr/bin/env python3
"""Quitting ends the process although blocking work still waits on the network: build/selvan,
driven by WebKitWebDriver under Xvfb, asks a sign-in service that accepts the connection and never
answers for a test-cabinet link code, and the window is closed while the request waits. The
request's own time-out is 15 seconds; the process must be gone within 2 seconds of the close, with
status 0 and the window placement saved.

Run under tests/support/keyring/with-keyring.sh (a private Secret Service and private XDG folders).
"""
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

IDENTIFIER = "ru.selvan.desktop.preview"
RECORD_EXIT = os.path.join(road.SOURCE, "tests/e2e/shell/record_exit.sh")
EXIT_BOUND = 2.0  # seconds from the close to the end of the process


class SilentService(road.LoopbackServer):
    """Accepts every connection and reads its request, but never answers. `asked` is set once a
    whole request head has arrived; `heads` holds their request lines."""

    def __init__(self):
        super().__init__()
        self.asked = threading.Event()
        self.heads = []

    def serve(self, client):
        with client:
            head = road.read_head(client)
            if head is None:
                return
            self.heads.append(head[0])
            self.asked.set()
            while client.recv(4096):  # the body, then nothing until the client goes
                pass


class QuitWhileTheNetworkWaits(unittest.TestCase):
    def setUp(self):
        self.service = SilentService()
        self.service.start()
        self.addCleanup(self.service.stop)
        self.exit_fifo, self.exit_fd = road.exit_fifo(self)
        os.environ.update({
            "SELVAN_APP": os.path.join(road.BINARY, "selvan"),
            "SELVAN_EXIT_FIFO": self.exit_fifo,
            "SELVAN_DESKTOP_PREVIEW_AUTH_URL": f"http://127.0.0.1:{self.service.port}/lab/native-api/",
            "SELVAN_DESKTOP_PREVIEW_AUTH_LINK": "1",
            "NO_AT_BRIDGE": "1",
        })
        self.driver = road.Driver()
        self.addCleanup(self.driver.stop)

    def test_closing_the_window_ends_the_process_while_a_link_code_request_waits(self):
        d = self.driver
        d.start(RECORD_EXIT, ["--automation"])
        d.wait_phase("auth-sign-in", timeout=60)
        # The copy this test started: below it now, though it would no longer be once orphaned.
        (app,) = road.processes_below_with(os.getpid(), os.environ["SELVAN_APP"] + "\0--automation")

        # Not awaited: the answer would come only with the request's time-out.
        d.run_sync("window.selvanShell.invoke('desktop_request_link_code', {email: 'tester@example.com'});"
                   " return true;")
        self.assertTrue(self.service.asked.wait(30), "the code request never reached the service")
        self.assertEqual(self.service.heads, ["POST /lab/native-api/auth/code/request HTTP/1.1"])

        # The script's answer is lost with the window: the driver answers the call only once it sees
        # the process end. So the call runs beside the wait for the end, which the bound limits.
        closing = threading.Thread(target=d.run_sync, args=("window.selvanShell.window.close(); return true;",),
                                   daemon=True)
        closing.start()
        status = road.exit_status(self.exit_fd, EXIT_BOUND)
        self.assertIsNotNone(status, f"the application was still running {EXIT_BOUND} s after the close")
        self.assertEqual(status, "0")
        self.assertFalse(road.running(app), "the application outlived its exit status")
        with open(os.path.join(os.environ["XDG_DATA_HOME"], IDENTIFIER, "window.json")) as f:
            self.assertIn('"frame"', f.read())
        closing.join(30)
        self.driver.end()


if __name__ == "__main__":
    unittest.main(verbosity=2)
