#!/usr/bin/env python3
"""The main road of the application, end to end: build/selvan driven by WebKitWebDriver under
Xvfb, against the stand-in service, the stand-in system browser, the stand-in agent core kit and
a private Secret Service (run under tests/support/keyring/with-keyring.sh).

Signed out at first, the user signs in with a provider button; the `computer` pane shows the
stand-in core, whose page calls the page interface with names and arguments of 100 MiB, several at
once: each is refused while the shell page is answered at once and the window's peak memory barely
moves; the same holds while the core's page cancels navigations to addresses of 32 MiB and moves
its fragment to long addresses; the shell page's
calls whose names do not convert to UTF-8 as written are refused; the `server` tab shows the cabinet at its HTTPS origin; a theme chosen in the
cabinet reaches the shell page and the `computer` pane; a killed core shows "failed" with
"Повторить запуск", and the retry brings it back; closing the window quits with 0. Afterwards the
credential store holds the session and the gateway key, window.json the frame, and no core is
left. A second start restores the session silently: the `computer` pane comes back without any
sign-in screen or browser.

The cabinet origin must be https://cabinet.selvan.ru (only that origin may report appearance), so
the panes reach it through a CONNECT proxy onto the HTTPS stand-in, and the session trusts the
test certificate for that host. The sign-in service stays plain HTTP on 127.0.0.1.

A screenshot of every step is kept in build/test-artifacts/e2e/.
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

CABINET_HOST = road.CABINET_HOST
IDENTIFIER = "ru.selvan.desktop.preview"
RECORD_EXIT = os.path.join(road.SOURCE, "tests/e2e/shell/record_exit.sh")


class MainRoad(unittest.TestCase):
    def setUp(self):
        self.core_marker = os.path.join(road.BINARY, "fixtures/core-kit")
        self.certs, self.cabinet, cabinet_env = road.accepted_cabinet(self, "e2e-road")
        self.auth = road.start_service()
        self.addCleanup(self.auth.stop)
        self.visits = road.BrowserVisits(road.install_browser())
        self.addCleanup(self.visits.close)
        self.exit_fifo, self.exit_fd = road.exit_fifo(self)
        # A writer of our own keeps the FIFO from reading as ended between the two starts, so that
        # select() waits for the next status instead of reporting end of file.
        self.exit_keep = os.open(self.exit_fifo, os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, self.exit_keep)
        os.environ.update(cabinet_env)
        os.environ.update({
            "SELVAN_APP": os.path.join(road.BINARY, "selvan"),
            "SELVAN_EXIT_FIFO": self.exit_fifo,
            "SELVAN_DESKTOP_PREVIEW_AUTH_URL": self.auth.url + "/lab/native-api/",
            "SELVAN_DESKTOP_PREVIEW_RUNTIME": self.core_marker,
            "NO_AT_BRIDGE": "1",
        })
        self.driver = road.Driver()
        self.addCleanup(self.driver.stop)

    # ---- helpers -------------------------------------------------------------------------------

    def launch(self):
        self.driver.start(RECORD_EXIT, ["--automation"], {
            "certificates": [{"host": CABINET_HOST, "certificateFile": os.path.join(self.certs, "server.pem")}]})
        self.shell_handle = self.driver.call("GET", self.driver.s("/window"))

    def shot(self, name, pane=None):
        """Keeps a screenshot once the shell page, and the pane shown if any, have drawn."""
        d = self.driver
        d.painted()
        if pane is not None:
            d.call("POST", d.s("/window"), {"handle": pane})
            try:
                d.painted()
            finally:
                d.call("POST", d.s("/window"), {"handle": self.shell_handle})
        road.screenshot(name)

    def pane_handle(self, known):
        return road.pane_handle(self.driver, known)

    def in_context(self, handle, script, args=None):
        return road.in_context(self.driver, handle, script, args)

    def peak_memory(self, pid, reset=False):
        """The process's peak resident memory in bytes (VmHWM), after setting the peak back to the
        memory it holds now when reset."""
        if reset:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(f"no VmHWM for {pid}")

    def answers_while(self, running, tab="computer", at_least=20):
        """Asks the shell page five times at a time, at least `at_least` times and until `running()`
        (a look at a pane's page, whose busy process may be slow to answer) is false, each answer
        showing `tab`; answers the slowest answer in seconds and how many questions were asked."""
        slowest = 0.0
        asked = 0
        while asked < at_least or running():
            for _ in range(5):
                started = time.monotonic()
                snapshot = self.driver.status()
                slowest = max(slowest, time.monotonic() - started)
                self.assertEqual(snapshot and snapshot["tab"], tab, snapshot)
                asked += 1
            self.assertLess(asked, 1000, "the pane's page never finished")
        return slowest, asked

    def oversized_calls(self, computer):
        """The core's page in the computer pane calls the page interface with a name of 100 MiB and
        with 100 MiB of arguments, four at once each, while the test keeps asking the shell page."""
        [app] = road.processes_with(os.environ["SELVAN_APP"] + "\0--automation")
        before = self.peak_memory(app, reset=True)
        self.in_context(computer, """
            const huge = 'x'.repeat(100 * 1024 * 1024);
            const calls = [];
            for (let i = 0; i < 4; i++) calls.push([huge, {}]);
            for (let i = 0; i < 4; i++) calls.push(['desktop_status', {huge}]);
            calls.push(['desktop_status', {}]);
            window.__refusals = [];
            // One call a task, none awaited, the first after this script has answered: the test
            // is already asking the shell page, and its look at this page is answered between
            // two calls.
            const next = () => {
              const [name, args] = calls.shift();
              window.selvanShell.invoke(name, args).then(
                () => window.__refusals.push('answered'),
                (e) => window.__refusals.push(e.message.length > 200 ? `${e.message.length} characters` : e.message));
              if (calls.length > 0) setTimeout(next, 0);
            };
            setTimeout(next, 0);
            return true;""")
        refusals = []

        def running():
            nonlocal refusals
            refusals = self.in_context(computer, "return window.__refusals;")
            return len(refusals) < 9
        slowest, asked = self.answers_while(running)
        grown = self.peak_memory(app) - before
        print(f"oversized calls: {asked} questions to the shell page, the slowest answered in {slowest:.2f} s;"
              f" the window's peak memory grew by {grown / (1 << 20):.1f} MiB", file=sys.stderr)
        self.assertEqual(sorted(refusals), sorted(
            ["Command with an overlong name not allowed for this page"] * 4
            + ["Command desktop_status not allowed for this page"] * 5), refusals)
        # Bounds with ample room: the calls cost the window nothing it would notice. While such
        # calls crossed to it, a question waited up to two minutes and the peak grew by 1.3 GiB.
        self.assertLess(slowest, 2.0, f"the shell page waited {slowest:.1f} s for an answer")
        self.assertLess(grown, 64 << 20, f"the window's peak memory grew by {grown >> 20} MiB")

    def navigation_storms(self, pane, tab="computer", whole=True):
        """The pane's page cancels navigations of its main frame to addresses of 32 MiB; when
        `whole`, a same-origin sub-frame does the same and the main frame moves its fragment to
        addresses of 1 MiB. All the while the test keeps asking the shell page; the main frame
        stays on its page."""
        [app] = road.processes_with(os.environ["SELVAN_APP"] + "\0--automation")
        start = self.in_context(pane, "return location.href;")
        before = self.peak_memory(app, reset=True)
        self.in_context(pane, """
            const STORM = 10, LONG = 32 << 20, HASH = 1 << 20, WHOLE = arguments[0];
            window.__storm = {phase: 'main frame', cancelled: 0, frameCancelled: 0, hashes: 0};
            const announced = (n) => location.origin + '/announced?' + n + 'x'.repeat(LONG);
            const cancelling = (win) => win.navigation.addEventListener('navigate', (e) => {
              if (e.destination.url.includes('/announced?')) e.preventDefault();
            });
            const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
            const tryAll = async (win, count) => {
              for (let n = 0; n < STORM; n++) {
                await win.navigation.navigate(announced(n)).finished.catch(() => window.__storm[count]++);
                await pause();
              }
            };
            (async () => {
              cancelling(window);
              await tryAll(window, 'cancelled');
              if (!WHOLE) { window.__storm.phase = 'done'; return; }
              window.__storm.phase = 'sub-frame';
              const frame = document.createElement('iframe');
              frame.style.display = 'none';
              frame.srcdoc = '<p>sub-frame</p>';
              await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
              cancelling(frame.contentWindow);
              await tryAll(frame.contentWindow, 'frameCancelled');
              frame.remove();
              window.__storm.phase = 'fragment';
              const page = location.href;
              for (let n = 0; n < STORM; n++) {
                location.hash = n + 'h'.repeat(HASH);
                window.__storm.hashes++;
                await pause();
              }
              history.replaceState(null, '', page);
              window.__storm.phase = 'done';
            })().catch((e) => { window.__storm.phase = 'failed: ' + e; });
            return true;""", [whole])
        storm = {}

        def running():
            nonlocal storm
            storm = self.in_context(pane, "return window.__storm;")
            return storm["phase"] != "done" and not storm["phase"].startswith("failed")
        slowest, asked = self.answers_while(running, tab)
        grown = self.peak_memory(app) - before
        print(f"navigation storms in the {tab} pane: {asked} questions to the shell page, the slowest answered in"
              f" {slowest:.2f} s; the window's peak memory grew by {grown / (1 << 20):.1f} MiB", file=sys.stderr)
        self.assertEqual(storm, {"phase": "done", "cancelled": 10, "frameCancelled": 10 if whole else 0,
                                 "hashes": 10 if whole else 0})
        # A plain WebKitGTK window under the same page grows by 50 to 80 MiB, nearly all of it for
        # the fragments (by 6 MiB without them), and its main loop pauses for up to 0.6 s. While the
        # whole addresses crossed to the window and it kept the last eight, the peak grew by some
        # 350 MiB.
        self.assertLess(slowest, 2.0, f"the shell page waited {slowest:.1f} s for an answer")
        self.assertLess(grown, (128 if whole else 64) << 20, f"the window's peak memory grew by {grown >> 20} MiB")

        # None of the announced navigations took the main frame anywhere.
        self.assertEqual(self.in_context(pane, "return location.href;"), start)

    def unconvertible_names(self):
        """Names that do not convert to UTF-8 as written are refused as unknown names; the plain
        name is answered."""
        outcomes = json.loads(self.driver.run_async("""
            const names = ['desktop_status\\u0000x', 'desktop_status\\uD800x', 'desktop_status\\uDC00',
                           'desktop_statusx', '', 'desktop_status'];
            Promise.all(names.map((name) => window.selvanShell.invoke(name, {}).then(
                (v) => 'answered ' + v.tab, (e) => e.message))).then((all) => done(JSON.stringify(all)));"""))
        self.assertEqual(outcomes, [
            "Command desktop_status\u0000x not allowed for this page",
            "Command desktop_status\ud800x not allowed for this page",
            "Command desktop_status\udc00 not allowed for this page",
            "Command desktop_statusx not allowed for this page",
            "Command  not allowed for this page",
            "answered computer",
        ])

    def quit(self):
        road.close_application(self, self.driver, self.exit_fd)
        self.assertEqual(road.processes_with(os.environ["SELVAN_APP"] + "\0--automation"), [],
                         "the application outlived its exit status")

    def stored_record(self):
        found = subprocess.run(["secret-tool", "search", "--all", "xdg:schema", "ru.selvan.desktop.Credential"],
                               capture_output=True, text=True)
        records = [json.loads(line.split(" = ", 1)[1]) for line in found.stdout.splitlines()
                   if line.startswith("secret = ")]
        self.assertEqual(len(records), 1, "one credential-store item for the one sign-in configuration")
        return records[0]

    # ---- the road ------------------------------------------------------------------------------

    def test_sign_in_panes_appearance_core_failure_quit_and_silent_restore(self):
        d = self.driver
        self.launch()

        # Signed out: the sign-in screen with its provider buttons.
        d.wait_phase("auth-sign-in", timeout=30)
        road.wait_until("the provider buttons", lambda: d.run_sync(
            "return document.getElementById('providers').checkVisibility();"), timeout=10)
        self.shot("01-signed-out")
        # Input timing: the page takes a click that comes right after its sign-in screen appeared
        # for the tail of a double click, so the user looks at the screen first.
        time.sleep(0.5)
        d.click("button[data-provider='yandex']")

        # The browser came back through the loopback return; the core runs in the computer pane.
        d.wait_phase("visible", tab="computer", timeout=90)
        visit = self.visits.read()
        self.assertIsNotNone(visit, "the system browser was never opened")
        self.assertNotIn("error", visit, json.dumps(visit)[:500])
        computer = self.pane_handle([self.shell_handle])
        core_page = road.wait_until("the core's page in the computer pane", lambda: self.in_context(
            computer, "return document.readyState === 'complete' && document.title === 'DSH' && location.origin;"))
        self.assertTrue(core_page.startswith("http://127.0.0.1:"), core_page)
        self.assertTrue(road.processes_with(self.core_marker), "no stand-in core runs")
        self.shot("02-computer-pane", computer)
        self.oversized_calls(computer)
        self.navigation_storms(computer)
        self.unconvertible_names()

        # The cabinet in the server pane, at its own HTTPS origin, signed in to the same account.
        d.click("#server")
        d.wait_phase("visible", tab="server", timeout=30)
        server = self.pane_handle([self.shell_handle, computer])
        road.wait_until("the cabinet signed in", lambda: self.in_context(
            server, "return location.origin === arguments[0] && !!document.documentElement.dataset.appearanceUser;",
            [f"https://{CABINET_HOST}"]))
        self.shot("03-server-pane", server)
        self.navigation_storms(server, "server", whole=False)
        # Each web process of the window (the shell page's, the core page's, the cabinet's) runs in
        # WebKit's sandbox, in a mount namespace of its own.
        (app,) = road.processes_with(os.environ["SELVAN_APP"] + "\0--automation")
        web = road.web_processes_below(app)
        self.assertGreaterEqual(len(web), 3, "the shell view and the two panes, a web process each")
        namespaces = {pid: os.readlink(f"/proc/{pid}/ns/mnt") for pid in web}
        self.assertNotIn(os.readlink(f"/proc/{app}/ns/mnt"), namespaces.values(), namespaces)

        # A theme chosen in the cabinet reaches the shell page and the computer pane.
        shell_theme = "return document.documentElement.getAttribute('data-theme');"
        self.assertNotEqual(d.run_sync(shell_theme), "dark")
        self.in_context(server, "window.svCabinet.change({theme: 'dark'}); return true;")
        road.wait_until("the shell page in the dark theme", lambda: d.run_sync(shell_theme) == "dark", timeout=30)
        road.wait_until("the computer pane in the dark theme", lambda: self.in_context(
            computer, "return document.documentElement.getAttribute('data-theme') === 'dark' &&"
                      " document.body.hasAttribute('data-ds-dark-theme');"), timeout=30)
        self.shot("04-appearance-from-cabinet", server)

        # The core dies: the computer tab shows the failure and offers the retry.
        d.click("#computer")
        d.wait_phase("visible", tab="computer", timeout=30)
        cores = road.processes_with(self.core_marker)
        self.assertTrue(cores)
        for pid in cores:
            os.kill(pid, signal.SIGKILL)
        failed = d.wait_phase("failed", tab="computer", timeout=60)
        self.assertEqual(failed["title"], "Не удалось запустить «Компьютер»")
        self.assertEqual(failed["detail"], "Процесс DSH завершился (signal: 9 (SIGKILL)).")
        retry = road.wait_until("the retry button", lambda: d.run_sync(
            "const b = document.getElementById('retry'); return !b.hidden && b.textContent;"), timeout=10)
        self.assertEqual(retry, "Повторить запуск")
        self.shot("05-core-failed")

        d.click("#retry")
        d.wait_phase("visible", tab="computer", timeout=90)
        self.assertTrue(road.processes_with(self.core_marker), "the retry started no core")
        self.shot("06-core-retried", computer)

        # Quit from the page's own close path.
        self.quit()
        self.assertEqual(road.processes_with(self.core_marker), [], "a core outlived the application")
        record = self.stored_record()
        self.assertIsNotNone(record.get("session"), "no session in the credential store")
        self.assertIsNotNone(record.get("gateway"), "no gateway key in the credential store")
        with open(os.path.join(os.environ["XDG_DATA_HOME"], IDENTIFIER, "window.json")) as f:
            placement = json.load(f)
        self.assertGreater(placement["frame"]["width"], 0, placement)
        self.assertGreater(placement["frame"]["height"], 0, placement)

        # A second start: the stored session is restored without the sign-in screen or the browser.
        authorize_calls = len([r for r in self.auth.log() if r["path"].endswith("/authorize")])
        self.launch()
        phases = []

        def restored():
            snapshot = d.status()
            if snapshot and (not phases or phases[-1] != snapshot["phase"]):
                phases.append(snapshot["phase"])
            return snapshot and snapshot["phase"] == "visible" and snapshot["tab"] == "computer"
        road.wait_until("the silent restore", restored, timeout=90, interval=0.2)
        # The cabinet's theme was kept with the account and is put back at start.
        road.wait_until("the shell page in the kept theme", lambda: d.run_sync(shell_theme) == "dark", timeout=30)
        self.assertFalse({"auth-sign-in", "auth-pending"} & set(phases), phases)
        self.assertEqual(self.visits.pending(), b"", "the browser was opened again")
        self.assertEqual(len([r for r in self.auth.log() if r["path"].endswith("/authorize")]), authorize_calls)
        computer = self.pane_handle([self.shell_handle])
        road.wait_until("the core's page after the restore", lambda: self.in_context(
            computer, "return document.readyState === 'complete' && document.title === 'DSH';"))
        self.shot("07-silent-restore", computer)
        self.quit()
        self.assertEqual(road.processes_with(self.core_marker), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
