#!/usr/bin/env python3
"""A storm of appearance reports from the cabinet, end to end: build/selvan driven by
WebKitWebDriver under Xvfb, signed in silently from a session stored in a private Secret Service
(run under tests/support/keyring/with-keyring.sh), with the cabinet at its accepted HTTPS origin
(https://cabinet.selvan.ru through a CONNECT proxy onto the HTTPS stand-in, as in
main_road_test.py) and the stand-in agent core.

The cabinet's page in the `server` pane reports four valid looks of the signed-in account in
turn, as fast as it can, for a few seconds: what a buggy loop, a live preview or an injected script
would do. Meanwhile the user clicks the tabs: each click switches the tab at once. Soon after the
storm every report has its answer; the shell page, the `computer` pane and the account's stored
record show the last reported look; and the UI process's memory grew by no more than a bound.

A screenshot of the end is kept in build/test-artifacts/e2e/.
"""
import json
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

CABINET_HOST = road.CABINET_HOST
IDENTIFIER = "ru.selvan.desktop.preview"
RECORD_EXIT = os.path.join(road.SOURCE, "tests/e2e/shell/record_exit.sh")

# Dark and light, two skins, four tones: every report changes the look in effect.
LOOKS = [
    {"skin": "liquid", "theme": "dark", "tone": "aurora", "glass": True, "motion": False, "chatSurface": "panel"},
    {"skin": "liquid", "theme": "light", "tone": "sage", "glass": False, "motion": True, "chatSurface": "panel"},
    {"skin": "dsh", "theme": "dark", "tone": "rose", "glass": True, "motion": True, "chatSurface": "transparent"},
    {"skin": "liquid", "theme": "light", "tone": "lagoon", "glass": False, "motion": False,
     "chatSurface": "transparent"},
]
STORM_SECONDS = 8
# What the issue asks, stated generously for a loaded test machine: a tab click takes effect
# within this while during the storm and after it ...
TAB_SWITCH_SECONDS = 8
# ... every report is answered within this while after the storm, and the look in effect reaches
# the pages within it too ...
SETTLED_SECONDS = 15
# ... and the UI process's private dirty memory grows by at most this much over the storm. A
# backlog of unanswered reports grows by several MiB per storm second.
GROWTH_MIB = 16

# Sends the looks in turn from the cabinet's page, in bursts between the page's tasks, for the
# given seconds; counts the answers in window.__storm.
STORM = """
const [looks, user, seconds] = arguments;
const s = window.__storm = {sent: 0, answered: 0, rejected: [], last: null, done: false};
const end = performance.now() + seconds * 1000;
const burst = () => {
  for (let i = 0; i < 40; i++) {
    const look = looks[s.sent % looks.length];
    s.sent++;
    s.last = look;
    window.selvanShell.invoke('desktop_sync_appearance', {user, local: false, preferences: look})
      .then(() => { s.answered++; }, (e) => { s.answered++; s.rejected.push(String(e && e.message || e)); });
  }
  if (performance.now() < end) setTimeout(burst, 0); else s.done = true;
};
burst();
return true;
"""


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    raise AssertionError("no Private_Dirty in smaps_rollup")


class MemoryWatch(threading.Thread):
    """The highest private dirty memory of a process, read every tenth of a second until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.ending = pid, private_dirty_kib(pid), threading.Event()

    def run(self):
        while not self.ending.wait(0.1):  # the sampling interval
            try:
                self.peak = max(self.peak, private_dirty_kib(self.pid))
            except OSError:
                return

    def stop(self):
        self.ending.set()
        self.join()
        return self.peak


class AppearanceStorm(unittest.TestCase):
    def setUp(self):
        self.certs, _, cabinet_env = road.accepted_cabinet(self, "e2e-storm")
        self.auth = road.start_service()
        self.addCleanup(self.auth.stop)
        auth_url = self.auth.url + "/lab/native-api/"
        session = self.auth.control("/__control/session", {"fixture": True})
        road.store_session(auth_url, session)
        self.user = session["user_id"].lower()
        self.exit_fifo, self.exit_fd = road.exit_fifo(self)
        os.environ.update(cabinet_env)
        os.environ.update({
            "SELVAN_APP": os.path.join(road.BINARY, "selvan"),
            "SELVAN_EXIT_FIFO": self.exit_fifo,
            "SELVAN_DESKTOP_PREVIEW_AUTH_URL": auth_url,
            "SELVAN_DESKTOP_PREVIEW_RUNTIME": os.path.join(road.BINARY, "fixtures/core-kit"),
            "NO_AT_BRIDGE": "1",
        })
        self.driver = road.Driver()
        self.addCleanup(self.driver.stop)

    def in_context(self, handle, script, args=None):
        return road.in_context(self.driver, handle, script, args)

    def switch_tab(self, tab):
        """Clicks the tab; answers how long it took until the application had switched, or None
        when it had not within the bound."""
        started = time.monotonic()
        self.driver.click(f"#{tab}")
        try:
            self.driver.wait_phase("visible", tab=tab, timeout=TAB_SWITCH_SECONDS)
        except AssertionError:
            return None
        return round(time.monotonic() - started, 2)

    def storm(self, server):
        return self.in_context(server, "return window.__storm;")

    def settles(self, what, probe):
        """Whether probe() comes true within the bound after the storm."""
        try:
            road.wait_until(what, probe, timeout=SETTLED_SECONDS)
            return True
        except AssertionError:
            return False

    def end_application(self):
        """Ends what is left of the application when the test failed before it quit."""
        for pid in road.application_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def test_a_storm_of_reports_never_holds_the_tabs_and_ends_at_the_last_look(self):
        d = self.driver
        d.start(RECORD_EXIT, ["--automation"], {
            "certificates": [{"host": CABINET_HOST, "certificateFile": os.path.join(self.certs, "server.pem")}]})
        self.addCleanup(self.end_application)
        self.shell_handle = d.call("GET", d.s("/window"))
        d.wait_phase("visible", tab="computer", timeout=90)
        computer = road.pane_handle(d, [self.shell_handle])
        d.click("#server")
        d.wait_phase("visible", tab="server", timeout=30)
        server = road.pane_handle(d, [self.shell_handle, computer])
        road.wait_until("the cabinet's page", lambda: self.in_context(
            server, "return location.origin === arguments[0] && document.readyState === 'complete';",
            [f"https://{CABINET_HOST}"]), timeout=30)
        [app] = road.processes_with(os.environ["SELVAN_APP"] + "\0--automation")
        memory = MemoryWatch(app)
        before = memory.peak
        memory.start()

        # Every problem is noted and the test goes on, so that its end reports all it measured.
        problems = []
        self.in_context(server, STORM, [LOOKS, self.user, STORM_SECONDS])
        switches = []
        while not self.storm(server)["done"]:
            for tab in ("computer", "server"):
                switches.append(self.switch_tab(tab))
        if None in switches:
            problems.append(f"a tab click during the storm took effect not within {TAB_SWITCH_SECONDS} s")
        storm = self.storm(server)
        print(f"storm: {storm['sent']} reports in {STORM_SECONDS} s, {storm['answered']} answered at its end; "
              f"tab switches during it (s, None: not within {TAB_SWITCH_SECONDS} s): {switches}", flush=True)

        if not self.settles("every report answered", lambda: (
                lambda s: s["answered"] == s["sent"])(self.storm(server))):
            problems.append(f"reports unanswered {SETTLED_SECONDS} s after the storm")
        storm = self.storm(server)
        print(f"{SETTLED_SECONDS} s after the storm at most: {storm['answered']} of {storm['sent']} answered",
              flush=True)
        if storm["rejected"]:
            problems.append(f"rejected reports: {storm['rejected'][:3]}")
        last = storm["last"]
        shell_look = ("const r = document.documentElement; return [r.getAttribute('data-theme'), "
                      "r.getAttribute('data-skin'), r.getAttribute('data-tone')];")
        if not self.settles("the shell page in the last look", lambda: d.run_sync(shell_look) ==
                            [last["theme"], last["skin"], last["tone"]]):
            problems.append(f"the shell page shows {d.run_sync(shell_look)}, not the last look")
        computer_look = ("const r = document.documentElement; return [r.getAttribute('data-theme'), "
                         "r.getAttribute('data-liquid-tone'), r.classList.contains('skin-liquid')];")
        if not self.settles("the computer pane in the last look", lambda: self.in_context(
                computer, computer_look) == [last["theme"], last["tone"], last["skin"] == "liquid"]):
            problems.append(f"the computer pane shows {self.in_context(computer, computer_look)}, not the last look")
        after = self.switch_tab("computer")
        print(f"tab switch after the storm: {after} s", flush=True)
        if after is None:
            problems.append(f"a tab click after the storm took effect not within {TAB_SWITCH_SECONDS} s")
        road.screenshot("storm-01-last-look")
        peak = memory.stop()
        growth = (peak - before) / 1024
        print(f"UI process private dirty: {before / 1024:.1f} MiB before the storm, {peak / 1024:.1f} MiB at most "
              f"(+{growth:.1f} MiB)", flush=True)
        if growth > GROWTH_MIB:
            problems.append(f"the UI process grew by {growth:.1f} MiB")
        # The record of the account holds the look in effect.
        with open(os.path.join(os.environ["XDG_DATA_HOME"], IDENTIFIER, "appearance", self.user)) as f:
            stored = json.load(f)
        if stored != {"user": self.user, "local": False, "preferences": last}:
            problems.append(f"the stored record is {stored}")
        self.assertEqual(problems, [])
        road.close_application(self, d, self.exit_fd)


if __name__ == "__main__":
    unittest.main(verbosity=2)
