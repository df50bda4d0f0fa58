#!/usr/bin/env python3
"""A view whose web process ends comes back: build/selvan under Xvfb, signed in silently from a
session stored in a private Secret Service (run under tests/support/keyring/with-keyring.sh), with
the stand-in service, its cabinet and the stand-in agent core kit, and real pointer input through
xdotool.

The web processes of the window's views are ended with SIGKILL, as a crash or the kernel's
out-of-memory killer ends them: first the `computer` pane's, then the shell view's, then, with the
`server` pane shown too, all of them at once. Each view loads again: the agent core and the cabinet
see their pages asked for again, the panes show them again, and the shell page that came back
answers clicks on its tabs with the state the application kept, in the account's appearance (the
liquid skin, dark, sage, restored at the sign-in) from its first frame, as its toolbar's colour on
the screen says. The application and the agent core keep running. Views whose web processes end
over and over stop being loaded again after a few ends, and the application still quits in order.

WebKitWebDriver cannot watch this: its session ends with the first web process that ends. What the
application writes on standard error about each end (kept in build/test-artifacts/e2e/
web-process.log, beside the screenshots) tells the test when a view has been dealt with; a new web
process is taken as up once it has mapped the page interface's extension, and only then ended
again (WebKitGTK aborts the whole application when a web process dies before it has reported in).
"""
import json
import os
import re
import signal
import subprocess
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

IDENTIFIER = "ru.selvan.desktop.preview"
# The window shell loads a view again at most this many times in a short while; the test ends the
# web processes in rounds well within that while.
MOST_RELOADS = 3
# The account's appearance, stored for it before the start and restored at the silent sign-in, and
# the shell page's toolbar in it; the toolbar in the plain dark palette that a shell page without
# the appearance shows under the dark native theme.
APPEARANCE = {"skin": "liquid", "theme": "dark", "tone": "sage", "glass": False, "motion": False,
              "chatSurface": "panel"}
LIQUID_DARK_TOOLBAR = (0x1c, 0x2b, 0x40)
PLAIN_DARK_TOOLBAR = (0x1b, 0x1b, 0x1c)
# What the application writes on standard error when a view's web process ended.
END_LINE = re.compile(r'the web process of the view "(\w+)" [^;\n]*; (loading the view again|.*left as it is)')


def _stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name is in parentheses and may hold spaces: the fields follow the last ')'.
    return text[text.rindex(")") + 2:].split()


class WebProcessEnds(unittest.TestCase):
    def setUp(self):
        self.kit = os.path.join(road.BINARY, "fixtures/core-kit")
        self.service = road.start_service()
        self.addCleanup(self.service.stop)
        auth_url = self.service.url + "/lab/native-api/"
        session = self.service.control("/__control/session", {"fixture": True})
        road.store_session(auth_url, session)
        user = session["user_id"].lower()
        records = os.path.join(os.environ["XDG_DATA_HOME"], IDENTIFIER, "appearance")
        os.makedirs(records, exist_ok=True)
        with open(os.path.join(records, user), "w") as f:
            json.dump({"user": user, "local": False, "preferences": APPEARANCE}, f)
        # The cabinet shows the same, so that its report, once the `server` pane is shown, changes
        # nothing.
        request = urllib.request.Request(self.service.url + "/api/app/appearance", method="PUT",
                                         data=json.dumps({"preferences": APPEARANCE}).encode(),
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=10).close()
        # The stand-in core writes each request it receives into its DSH home (the application's).
        dsh = os.path.join(os.environ["XDG_DATA_HOME"], IDENTIFIER, "runtime-preview", "dsh")
        os.makedirs(dsh, exist_ok=True)
        self.core_log = os.path.join(dsh, "stand-in-requests.log")
        open(self.core_log, "w").close()
        env = dict(os.environ,
                   SELVAN_DESKTOP_PREVIEW_AUTH_URL=auth_url,
                   SELVAN_DESKTOP_PREVIEW_CABINET_URL=self.service.url + "/app",
                   SELVAN_DESKTOP_PREVIEW_RUNTIME=self.kit,
                   NO_AT_BRIDGE="1",
                   # The core's page overflows in the liquid skin: an overlay scroll bar would come
                   # and fade as it likes and make two pictures of the same page differ.
                   GTK_OVERLAY_SCROLLING="0")
        folder = os.path.join(road.BINARY, "test-artifacts", "e2e")
        os.makedirs(folder, exist_ok=True)
        self.output_path = os.path.join(folder, "web-process.log")
        output = open(self.output_path, "wb")
        self.addCleanup(output.close)
        self.app = subprocess.Popen([os.path.join(road.BINARY, "selvan")], env=env, stdout=output,
                                    stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_app)

    def stop_app(self):
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()

    # ---- what the test watches ---------------------------------------------------------------------

    def web_processes(self):
        """The application's web processes, the oldest first, and whether each is up."""
        found = []
        for pid in road.web_processes_below(self.app.pid):
            try:
                fields = _stat(str(pid))
                with open(f"/proc/{pid}/maps", "rb") as f:
                    up = b"libselvan_webext.so" in f.read()
                found.append((int(fields[19]), pid, up))
            except (OSError, ValueError, IndexError):
                continue
        return [(pid, up) for _, pid, up in sorted(found)]

    def pids(self):
        return [pid for pid, _ in self.web_processes()]

    def pages(self):
        """How often the agent core was asked for its page, and the cabinet for /app."""
        with open(self.core_log) as f:
            core = sum(1 for line in f if line.strip() == "GET /")
        cabinet = len([r for r in self.service.log() if r["method"] == "GET" and r["path"] == "/app"])
        return {"computer": core, "server": cabinet}

    def ends(self):
        """What the application said about each end of a web process: [(view, loaded again)]."""
        with open(self.output_path, errors="replace") as f:
            return [(m.group(1), m.group(2) == "loading the view again")
                    for m in END_LINE.finditer(f.read())]

    def running(self, value=True):
        self.assertIsNone(self.app.poll(), "the application ended")
        self.assertTrue(road.processes_with(self.kit), "the agent core ended")
        return value

    def kill(self, pids):
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    def killed(self, pids, pages=()):
        """Ends the web processes `pids`; waits until the application said what it does about each
        end, the views it loads again have web processes up, and the panes named in `pages` asked
        for their pages again. Answers what the application said: [(view, loaded again)]."""
        said, before, others = len(self.ends()), self.pages(), len(self.pids()) - len(pids)
        self.kill(pids)
        if pages:
            road.wait_until(f"{' and '.join(pages)} to ask for its page again (asked before: {before})",
                            lambda: self.running(all(self.pages()[p] > before[p] for p in pages)), timeout=30)
        decisions = road.wait_until("the application's word on each end", lambda: self.running(
            self.ends()[said:] if len(self.ends()) >= said + len(pids) else None), timeout=30)
        count = others + len([view for view, again in decisions if again])

        def probe():
            now, processes = self.pages(), self.web_processes()
            return self.running(len(processes) == count and all(up for _, up in processes) and
                                not set(pids) & {pid for pid, _ in processes} and
                                all(now[p] > before[p] for p in pages))
        road.wait_until(f"{count} web processes up, {', '.join(pages) or 'no pane'} asked again", probe, timeout=30)
        return decisions

    def toolbar_colour(self):
        """The colour of the shell page's toolbar on the screen, in its empty area at the left."""
        x, y, _, _ = self.view
        text = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x + 12}+{y + road.TOOLBAR // 2}",
                               "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
        return tuple(text[:3])

    def toolbar_comes_to(self, what, expected, seen=None):
        """Waits until the toolbar shows `expected`; answers every colour it showed on the way,
        after those in `seen`."""
        seen = [] if seen is None else seen

        def probe():
            colour = self.toolbar_colour()
            if not seen or seen[-1] != colour:
                seen.append(colour)
            return self.running(colour == expected)
        try:
            road.wait_until(what, probe, timeout=30, interval=0.05)
        except Exception as error:
            raise AssertionError(f"{error}; the toolbar showed {['#%02x%02x%02x' % c for c in seen]}") from None
        return seen

    def picture(self, what):
        return road.wait_until(what, lambda: self.running(road.still_picture(*self.view)), timeout=30, interval=0.2)

    def picture_is(self, what, expected):
        road.wait_until(what, lambda: self.running(road.still_picture(*self.view) == expected), timeout=30,
                        interval=0.2)

    # ---- the test ----------------------------------------------------------------------------------

    def test_views_load_again_after_their_web_processes_end_but_not_for_ever(self):
        def signed_in():
            self.assertIsNone(self.app.poll(), "the application ended")
            processes = self.web_processes()
            return self.pages()["computer"] >= 1 and len(processes) == 2 and all(up for _, up in processes)
        road.wait_until("the signed-in window", signed_in, timeout=120, interval=0.2)
        xid, x, y, width, height, menu = road.window_geometry()
        self.view = (x, y, width, height)
        self.toolbar_comes_to("the account's appearance on the toolbar", LIQUID_DARK_TOOLBAR)
        core_page = self.picture("the core's page drawn")
        shell, computer = self.pids()
        road.screenshot("web-process-01-signed-in")

        # The computer pane's web process ends: the pane asks the core for its page and shows it.
        self.assertEqual(self.killed([computer], ["computer"]), [("computer", True)])
        self.picture_is("the core's page drawn again", core_page)
        (computer,) = set(self.pids()) - {shell}
        road.screenshot("web-process-02-computer-again")

        # The shell view's web process ends: the shell page comes back and drives the application
        # from the state it kept: a click on its «Сервер» tab shows the cabinet. It is in the
        # account's appearance, never drawn in the plain palette on the way. Until the new page
        # draws, the view shows the old page's last frame; the page that answered the click has
        # drawn.
        self.assertEqual(self.killed([shell]), [("shell", True)])
        (shell,) = set(self.pids()) - {computer}
        road.screenshot("web-process-03-shell-again")
        shown = []

        def cabinet_asked():
            colour = self.toolbar_colour()
            if not shown or shown[-1] != colour:
                shown.append(colour)
            # The tabs are drawn with the page's first answer, which may still be on its way.
            road.click_tab(xid, menu, width, "server")
            return self.running(self.pages()["server"] >= 1)
        road.wait_until("the cabinet after a click on «Сервер»", cabinet_asked, timeout=30, interval=1)
        self.toolbar_comes_to("the account's appearance on the reloaded shell page", LIQUID_DARK_TOOLBAR, shown)
        self.assertNotIn(PLAIN_DARK_TOOLBAR, shown, "the reloaded shell page was drawn in the plain palette")
        road.wait_until("the server pane up", lambda: len(self.web_processes()) == 3 and
                        all(up for _, up in self.web_processes()), timeout=30)
        cabinet = self.picture("the cabinet drawn")
        self.assertNotEqual(cabinet, core_page)
        (server,) = set(self.pids()) - {shell, computer}
        road.screenshot("web-process-04-cabinet")

        # All of them at once: each view comes back, and the shell page still switches the panes.
        said = self.killed([shell, computer, server], ["computer", "server"])
        self.assertEqual(sorted(said), [("computer", True), ("server", True), ("shell", True)])
        self.picture_is("the cabinet drawn again", cabinet)
        road.screenshot("web-process-05-all-again")
        road.click_tab(xid, menu, width, "computer")
        self.picture_is("the core's page after a click on «Компьютер»", core_page)

        # Over and over: each view is loaded again only a few times within a short while, then left
        # as it is; the application and the core keep running.
        loads = {}
        rounds = 0
        while self.pids():
            rounds += 1
            self.assertLessEqual(rounds, MOST_RELOADS + 1, f"the views were loaded again after every end: {loads}")
            for view, again in self.killed(self.pids()):
                loads[view] = loads.get(view, 0) + again
        self.assertTrue(all(n <= MOST_RELOADS for n in loads.values()), loads)
        road.screenshot("web-process-06-given-up")
        self.running()

        # The application still quits in order: it stops the core and ends with status 0.
        self.app.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=60), 0)
        self.assertEqual(road.processes_with(self.kit), [], "a core outlived the application")


if __name__ == "__main__":
    unittest.main(verbosity=2)
