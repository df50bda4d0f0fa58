#!/usr/bin/env python3
"""The desktop knows the window as the application on Wayland too: build/selvan started in a
Wayland session of its own (tests/e2e/support/weston.py: headless weston, DISPLAY unset) sets
on its toplevel the app_id that names its desktop entry, <identifier>.desktop. GNOME Shell and KDE
Plasma match a Wayland window to its entry by that app_id alone (there is no WM_CLASS there).

What the client sends is read from the protocol itself: libwayland traces every request a client
makes when WAYLAND_DEBUG is set, and the app_id travels in xdg_toplevel.set_app_id.

Run under tests/support/keyring/with-keyring.sh (a private Secret Service and private XDG folders),
inside weston.py. One application start.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

IDENTIFIER = os.environ["SELVAN_IDENTIFIER"]
SET_APP_ID = re.compile(r'-> xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)')


class WaylandAppId(unittest.TestCase):
    def test_the_toplevel_app_id_is_the_identifier(self):
        self.assertTrue(os.environ.get("WAYLAND_DISPLAY"))
        self.assertNotIn("DISPLAY", os.environ)
        service = road.start_service()
        self.addCleanup(service.stop)
        env = dict(os.environ, WAYLAND_DEBUG="client", NO_AT_BRIDGE="1",
                   SELVAN_DESKTOP_PREVIEW_AUTH_URL=service.url + "/lab/native-api/")
        app = subprocess.Popen([os.path.join(road.BINARY, "selvan")], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: app.poll() is not None or (app.kill(), app.wait()))

        # The trace is long (every request and event of the session): it is read to its end, so the
        # application never blocks on a full pipe, and the app_ids are taken from it as they pass.
        app_ids, seen = [], threading.Event()

        def read_trace():
            for line in app.stderr:
                found = SET_APP_ID.search(line.decode(errors="replace"))
                if found:
                    app_ids.append(found[1])
                    seen.set()
        reader = threading.Thread(target=read_trace)
        reader.start()
        self.addCleanup(app.stderr.close)
        self.addCleanup(reader.join)

        shown = seen.wait(timeout=60)
        below = [app.pid, *road.processes_below(app.pid)]
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=60), 0)
        road.wait_ended(below, "the application's processes")
        reader.join()
        self.assertTrue(shown, "the application set no app_id on a toplevel")
        self.assertEqual(app_ids, [IDENTIFIER])


if __name__ == "__main__":
    unittest.main(verbosity=2)
