#!/usr/bin/env python3
"""An installed copy, as a packager makes one and a user moves it: the build installed with
`cmake --install` under a prefix other than the configured one into a DESTDIR staging folder holds
exactly the program, its web-process extension, its resource folder, a desktop entry that
desktop-file-validate accepts and the product icon in the hicolor sizes. The staging tree then moves
to another folder, outside the build tree, and the program started from there shows the shell
page's sign-in screen (its extension found: the page's command call works), its window carries the
class the desktop entry names, and closing the window ends it with status 0.

GIO judges the desktop entry, as the desktop's menus and launchers do: installed under a prefix
with every character the Exec key must quote or escape, the entry loads and launches the installed
program (`gio launch`); a prefix holding a %, which no Exec line can name to GLib, is refused before
anything is installed.

Run under tests/support/keyring/with-keyring.sh inside Xvfb (a private Secret Service and private
XDG folders). Two application starts: the moved copy, driven by WebKitWebDriver, and the copy GIO
launches.
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import road  # noqa: E402

IDENTIFIER = os.environ["SELVAN_IDENTIFIER"]
CMAKE = os.environ.get("SELVAN_CMAKE", "cmake")
PREFIX = "/opt/selvan-test"  # not the configured prefix: the program must not depend on it
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
RECORD_EXIT = os.path.join(road.SOURCE, "tests/e2e/shell/record_exit.sh")


def files_below(root):
    """Every file and every empty folder below root, as paths relative to it."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
        if not dirs and not files:
            found.add(os.path.relpath(folder, root) + "/")
    return found


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key] = value
    return keys


class InstalledCopy(unittest.TestCase):
    def setUp(self):
        self.ended = False
        # Outside the build tree: a program lying in it may still find the build's own extension.
        self.work = tempfile.mkdtemp(prefix="selvan-install-", dir=os.environ.get("XDG_RUNTIME_DIR"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.assertFalse(os.path.realpath(self.work).startswith(os.path.realpath(road.BINARY) + "/"))

    def install(self, prefix=PREFIX, staged=True):
        """Installs the build under prefix, into a DESTDIR staging folder (returned) unless staged
        is False."""
        env = {key: value for key, value in os.environ.items() if key != "DESTDIR"}
        stage = os.path.join(self.work, "stage") if staged else None
        if stage:
            env["DESTDIR"] = stage
        done = subprocess.run([CMAKE, "--install", road.BINARY, "--prefix", prefix], env=env, capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return stage

    def test_gio_launches_the_program_the_desktop_entry_names_under_an_odd_prefix(self):
        # A space, Cyrillic letters, the characters the Exec key quotes or escapes and a tab, which
        # the file format escapes. (CMake's install takes no backslash or line break in a prefix.)
        prefix = os.path.join(self.work, 'Сельван apps/a"b`c$d\'e\tf')
        self.install(prefix, staged=False)
        entry = os.path.join(prefix, f"share/applications/{IDENTIFIER}.desktop")
        checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))

        service = road.start_service()
        self.addCleanup(service.stop)
        program = os.path.join(prefix, "bin/selvan")
        # The program inherits gio's output: a file, which no reader waits on to close.
        with tempfile.TemporaryFile(dir=self.work) as output:
            launched = subprocess.run(["gio", "launch", entry], stdout=output, stderr=output,
                                      env=dict(os.environ, NO_AT_BRIDGE="1",
                                               SELVAN_DESKTOP_PREVIEW_AUTH_URL=service.url + "/lab/native-api/"))
            output.seek(0)
            self.assertEqual(launched.returncode, 0, output.read().decode(errors="replace"))
        # GIO's launch leaves the program to itself: it is found by its command line.
        pid = road.wait_until("the launched program", lambda: road.processes_with(program + "\0"), timeout=30)[0]
        self.addCleanup(self.end, pid)
        window, _ = road.app_window()
        shown_by = subprocess.run(["xdotool", "getwindowpid", window], capture_output=True, text=True).stdout
        self.assertEqual(shown_by.strip(), str(pid))

    def end(self, pid):
        """Ends a program this test did not start itself, and what it started, with a termination
        signal, which quits the application in order."""
        below = [pid, *road.processes_below(pid)]
        if road.running(pid):
            os.kill(pid, signal.SIGTERM)
        road.wait_ended(below, "the launched program")

    def test_a_prefix_no_exec_line_can_name_is_refused_before_anything_is_installed(self):
        prefix = os.path.join(self.work, "a%e")
        done = subprocess.run([CMAKE, "--install", road.BINARY, "--prefix", prefix], capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn(f'The install prefix "{prefix}" holds a "%"', " ".join(done.stderr.split()))
        self.assertFalse(os.path.exists(prefix), "something was installed")

    def check_files(self, root):
        entry_name = f"share/applications/{IDENTIFIER}.desktop"
        icons = {f"share/icons/hicolor/{n}x{n}/apps/{IDENTIFIER}.png" for n in ICON_SIZES}
        # Exactly these: no stand-in of the tests (presentation files, core kit) is a product file.
        self.assertEqual(files_below(root), {"bin/selvan", "lib/selvan/libselvan_webext.so", "share/selvan/",
                                             entry_name} | icons)
        self.assertTrue(os.access(os.path.join(root, "bin/selvan"), os.X_OK))

        entry = os.path.join(root, entry_name)
        checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(checked.stdout + checked.stderr, "", "desktop-file-validate has remarks")
        keys = desktop_entry(entry)
        self.assertEqual(keys.get("Name"), "Сельван")
        self.assertEqual(keys.get("Exec"), f"{PREFIX}/bin/selvan")
        self.assertEqual(keys.get("Icon"), IDENTIFIER)
        self.assertTrue(keys.get("Categories"))
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        for tree in (road.BINARY, road.SOURCE):
            self.assertNotIn(os.path.realpath(tree), text)

        window_icon = os.path.join(road.BINARY, "generated/icon/window-icon.rgba")
        with open(window_icon, "rb") as f:
            window_pixels = f.read()
        for n in ICON_SIZES:
            with self.subTest(icon=n):
                png = os.path.join(root, f"share/icons/hicolor/{n}x{n}/apps/{IDENTIFIER}.png")
                size = subprocess.run(["identify", "-format", "%m %wx%h", png], capture_output=True, text=True)
                self.assertEqual(size.stdout, f"PNG {n}x{n}", size.stderr)
                if n == 256:  # the same picture as the window's own icon
                    pixels = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True).stdout
                    self.assertEqual(pixels, window_pixels)
        return keys

    def exit_status(self, fd, timeout=60, required=True):
        """The status the launcher wrote once the application ended (None when it did not end
        within timeout and that is allowed)."""
        text = b""
        while not text.endswith(b"\n"):
            readable, _, _ = select.select([fd], [], [], timeout)
            if not readable and not required:
                return None
            self.assertTrue(readable, "the application did not end")
            text += os.read(fd, 64)
        self.ended = True
        return text.decode().strip()

    def test_a_staged_install_moved_elsewhere_holds_its_files_and_runs(self):
        stage = self.install()
        keys = self.check_files(os.path.join(stage, PREFIX.lstrip("/")))

        # The whole staging tree goes elsewhere: nothing installed may name where it was.
        moved = os.path.join(self.work, "moved")
        os.rename(stage, moved)
        program = os.path.join(moved, PREFIX.lstrip("/"), "bin/selvan")

        service = road.start_service()
        self.addCleanup(service.stop)
        exit_fifo, exit_fd = road.exit_fifo(self)
        keep = os.open(exit_fifo, os.O_WRONLY | os.O_NONBLOCK)  # the FIFO never reads as ended
        self.addCleanup(os.close, keep)
        # After a failure the driver's end stops the application: its launcher's status is read,
        # or the launcher would wait for a reader for ever.
        self.addCleanup(lambda: self.ended or self.exit_status(exit_fd, 30, required=False))
        os.environ.update({
            "SELVAN_APP": program,
            "SELVAN_EXIT_FIFO": exit_fifo,
            "SELVAN_DESKTOP_PREVIEW_AUTH_URL": service.url + "/lab/native-api/",
            "NO_AT_BRIDGE": "1",
        })
        driver = road.Driver()
        self.addCleanup(driver.stop)
        driver.start(RECORD_EXIT, ["--automation"])

        # Without its extension the page has no command call and says «Не удалось открыть вкладку».
        page = (
            "const shown = (id) => !document.getElementById(id).hidden;"
            "return {call: typeof window.selvanShell?.invoke, title: document.getElementById('status').textContent,"
            "        signIn: shown('providers') || shown('browser-sign-in'), tabs: shown('tabs')};")
        seen = []

        def sign_in_screen():
            seen.append(driver.run_sync(page))
            return seen[-1] if seen[-1].get("signIn") else None
        try:
            screen = road.wait_until("the sign-in screen", sign_in_screen, timeout=60)
        except AssertionError as e:
            raise AssertionError(f"{e}; the page showed {seen[-1] if seen else None}") from None
        self.assertEqual(screen["call"], "function")
        self.assertFalse(screen["tabs"])
        self.assertEqual(driver.status()["phase"], "auth-sign-in")
        driver.painted()
        road.screenshot("installed-copy-sign-in")

        # Both fields of the window's class are the identifier, the desktop entry's name and its
        # StartupWMClass: a desktop matches the window to the entry by either.
        window, _ = road.app_window()
        wm_class = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True, text=True,
                                  check=True).stdout
        self.assertEqual(keys.get("StartupWMClass"), IDENTIFIER)
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [IDENTIFIER, IDENTIFIER], wm_class)

        driver.run_sync("window.selvanShell.window.close(); return true;")
        self.assertEqual(self.exit_status(exit_fd), "0")
        driver.end()
        self.assertEqual(road.processes_with(program + "\0--automation"), [],
                         "the application outlived its exit status")


if __name__ == "__main__":
    unittest.main(verbosity=2)
