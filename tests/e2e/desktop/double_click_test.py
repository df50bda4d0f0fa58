#!/usr/bin/env python3
"""An impatient double click never signs in for the user: build/selvan under Xvfb, driven by
WebKitWebDriver (which only reads the page) and by real pointer input through xdotool on the real
window, against the stand-in service and the stand-in system browser, with no stored session (run
under tests/support/keyring/with-keyring.sh).

A deliberate click on «Войти через Яндекс» fails (the service answers the start call with 500),
so the page shows «Не удалось подключить аккаунт» with «Повторить проверку». That button lies
where «Войти через VK» appears once the retry is answered: without a stored session the restore
ends at once with the sign-in screen. A double click on the retry, its two clicks 150, 250 and
400 ms apart, must leave the user on the sign-in screen: no sign-in started at the service, no
browser opened. A single click on «Войти через VK» half a second after the screen appeared still
signs in.

Screenshots are kept in build/test-artifacts/e2e/.
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

RECORD_EXIT = os.path.join(road.SOURCE, "tests/e2e/shell/record_exit.sh")
START = "/lab/native-api/api/auth/center/native/start"
READ_PAUSE = 0.5  # a deliberate user looks at a new screen this long before clicking
# Long enough for a sign-in that the second click started to reach the service and the browser.
NOTHING_WITHIN = 5


class DoubleClick(unittest.TestCase):
    def setUp(self):
        self.service = road.start_service()
        self.addCleanup(self.service.stop)
        self.visits = road.BrowserVisits(road.install_browser())
        self.addCleanup(self.visits.close)
        self.exit_fifo, self.exit_fd = road.exit_fifo(self)
        os.environ.update({
            "SELVAN_APP": os.path.join(road.BINARY, "selvan"),
            "SELVAN_EXIT_FIFO": self.exit_fifo,
            "SELVAN_DESKTOP_PREVIEW_AUTH_URL": self.service.url + "/lab/native-api/",
            # GIO's default proxy resolver reads GSettings, whose schemas the private XDG folders
            # of the stand-in browser hide.
            "GIO_USE_PROXY_RESOLVER": "libproxy",
            "NO_AT_BRIDGE": "1",
        })
        self.driver = road.Driver()
        self.addCleanup(self.driver.stop)

    # ---- the page, read through the driver --------------------------------------------------------

    def box(self, css):
        """The element's box in the shell view when it is shown, else None."""
        return self.driver.run_sync(
            "const e = document.querySelector(arguments[0]);"
            "if (!e || !e.checkVisibility()) return null;"
            "const r = e.getBoundingClientRect();"
            "return {left: r.left, top: r.top, right: r.right, bottom: r.bottom};", [css])

    def wait_shown(self, css, timeout=30):
        return road.wait_until(f"{css} shown", lambda: self.box(css), timeout=timeout)

    def clicks_seen(self):
        return self.driver.run_sync("return window.__clicks.length;")

    def starts(self):
        return len([r for r in self.service.log() if r["path"] == START])

    # ---- the real pointer -------------------------------------------------------------------------

    def window(self):
        """The window's id and the top of the shell view in it: the view fills the window below
        the menu bar."""
        xid, geometry = road.app_window()
        return xid, geometry["HEIGHT"] - self.driver.run_sync("return window.innerHeight;")

    def pointer(self, x, y, *clicks):
        """Moves the pointer onto the shell view's point (x, y) and clicks there: "click 1" once, or
        with ("--repeat", "2", "--delay", ms) a double click with the given time between its clicks."""
        xid, top = self.window()
        subprocess.run(["xdotool", "mousemove", "--sync", "--window", xid, str(round(x)), str(round(top + y)),
                        "click", *clicks, "1"], check=True, timeout=30)

    def click_box(self, box):
        self.pointer((box["left"] + box["right"]) / 2, (box["top"] + box["bottom"]) / 2)

    # ---- the test ---------------------------------------------------------------------------------

    def fail_sign_in(self):
        """A deliberate click on «Войти через Яндекс» whose start call the service answers with 500:
        the failure screen. Answers where «Войти через VK» lay on the sign-in screen."""
        vk = self.wait_shown("button[data-provider='vk']")
        road.screenshot("double-click-01-sign-in")
        self.service.answer({"method": "POST", "path": START, "status": 500, "body": {}})
        yandex = self.box("button[data-provider='yandex']")
        time.sleep(READ_PAUSE)  # input timing: the user reads the screen before clicking
        self.click_box(yandex)
        road.wait_until("the failure screen", lambda: self.driver.run_sync(
            "const b = document.getElementById('retry');"
            "return b.checkVisibility() && b.textContent === 'Повторить проверку';"), timeout=30)
        return vk

    def test_a_double_click_on_the_retry_signs_nobody_in(self):
        d = self.driver
        d.start(RECORD_EXIT, ["--automation"])
        d.wait_phase("auth-sign-in", timeout=60)
        landed = {}
        for delay in (150, 250, 400):
            with self.subTest(delay=delay):
                vk = self.fail_sign_in()
                road.screenshot(f"double-click-02-failed-{delay}")
                retry = self.wait_shown("#retry")
                # A point of the retry button that «Войти через VK» covers once the retry is answered.
                top, bottom = max(retry["top"], vk["top"]), min(retry["bottom"], vk["bottom"])
                left, right = max(retry["left"], vk["left"]), min(retry["right"], vk["right"])
                self.assertLess(top, bottom, f"the retry {retry} and «Войти через VK» {vk} do not overlap")
                starts = self.starts()
                # What each click of the pointer met in the page, before the page's own handlers.
                d.run_sync("if (!window.__clicks) document.addEventListener('click', (e) =>"
                           " window.__clicks.push(e.target.closest('button')?.textContent ?? null), {capture: true});"
                           " window.__clicks = []; return true;")
                time.sleep(READ_PAUSE)  # input timing
                self.pointer((left + right) / 2, (top + bottom) / 2, "--repeat", "2", "--delay", str(delay))
                clicked = road.wait_until("both clicks in the page", lambda: (
                    d.run_sync("return window.__clicks;") if self.clicks_seen() >= 2 else None), timeout=30)
                self.assertEqual(clicked[0], "Повторить проверку")
                # The second click meets «Войти через VK» when the retry was answered before it came.
                landed[delay] = clicked[1]
                # Whatever the second click started would reach the service and the browser by now.
                self.assertIsNone(self.visits.read(timeout=NOTHING_WITHIN),
                                  f"the double click opened the browser (its second click met {clicked[1]!r})")
                self.assertEqual(self.starts(), starts, "the double click started a sign-in")
                self.wait_shown("button[data-provider='vk']")
                road.screenshot(f"double-click-03-after-{delay}")
                self.assertEqual(d.status()["phase"], "auth-sign-in")
        # Where the sign-in screen came too late for every double click, nothing was tried.
        self.assertIn("Войти через VK", landed.values(), f"no second click met «Войти через VK»: {landed}")

        # A deliberate click half a second after the sign-in screen appeared signs in.
        vk = self.wait_shown("button[data-provider='vk']")
        time.sleep(READ_PAUSE)  # input timing
        self.click_box(vk)
        visit = self.visits.read(timeout=60)
        self.assertIsNotNone(visit, "a deliberate click on «Войти через VK» opened no browser")
        self.assertNotIn("error", visit)
        road.close_application(self, d, self.exit_fd)


if __name__ == "__main__":
    unittest.main(verbosity=2)
