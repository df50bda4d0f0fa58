#!/usr/bin/env python3
"""An installed copy, as a packager makes one and a user moves it: the build installed with
`cmake --install` under a prefix other than the configured one into a DESTDIR staging folder holds
exactly the program, its web-process extension, its resource folder, a desktop entry that
desktop-file-validate accepts and the product icon in the hicolor sizes. The staging tree then moves
to another folder, outside the build tree, and the program started from there shows the shell
page's sign-in screen (its extension found: the page's command call works), its window carries the
class the desktop entry names, and closing the window ends it with status 0. Under a prefix with
characters the Exec key must quote, the desktop entry still names the program.

Run under tests/support/keyring/with-keyring.sh inside Xvfb (a private Secret Service and private
XDG folders). One application start.
"""
import os
import re
import select
import shutil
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


def exec_program(value):
    """The program of an Exec value (one argument), decoded as the freedesktop.org desktop
    entry format reads it: first the string escapes of the file format, then the quoting of the Exec key."""
    text = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m[1], m[1]), value)
    if not text.startswith('"'):
        return text.replace("%%", "%")
    program, i = "", 1
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
        program += text[i]
        i += 1
    return program.replace("%%", "%")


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

    def install(self, prefix=PREFIX):
        stage = os.path.join(self.work, "stage")
        done = subprocess.run([CMAKE, "--install", road.BINARY, "--prefix", prefix],
                              env=dict(os.environ, DESTDIR=stage), capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return stage

    def test_the_desktop_entry_names_the_program_under_any_prefix(self):
        # A prefix with the characters the Exec key must quote or escape.
        prefix = '/opt/Сельван apps/a"b`c$d%e'
        stage = self.install(prefix)
        entry = os.path.join(stage, prefix.lstrip("/"), f"share/applications/{IDENTIFIER}.desktop")
        checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        self.assertEqual(exec_program(desktop_entry(entry)["Exec"]), f"{prefix}/bin/selvan")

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

        # The window's class is the one the desktop entry names, so the desktop matches the two.
        window, _ = road.app_window()
        wm_class = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True, text=True,
                                  check=True).stdout
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class)[-1:], [keys.get("StartupWMClass")], wm_class)

        driver.run_sync("window.selvanShell.window.close(); return true;")
        self.assertEqual(self.exit_status(exit_fd), "0")
        driver.end()
        self.assertEqual(road.processes_with(program + "\0--automation"), [],
                         "the application outlived its exit status")


if __name__ == "__main__":
    unittest.main(verbosity=2)
