#!/usr/bin/env python3
"""A Wayland session of a test's own: a headless weston (pixman renderer, one 1280x800 output)
with a private runtime folder, as a GNOME or KDE Wayland session gives an application one.

There GTK draws the window's title bar and shadow itself, and the compositor tells no window
where it is.

    weston.py [--scale N] -- CMD [ARG...]

runs CMD in such a session (WAYLAND_DISPLAY and XDG_RUNTIME_DIR set, DISPLAY unset, so GTK takes
Wayland) and exits with its status; a Python test uses `Weston` itself.

Nothing sleeps to wait for weston: its socket is polled until it takes a connection.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import wait_until  # noqa: E402

SOCKET = "wayland-selvan-test"


class Weston:
    def __init__(self, scale=1):
        # The runtime folder must be the user's alone (0700), or GTK and weston refuse it.
        self.runtime = tempfile.mkdtemp(prefix="selvan-weston-")
        os.chmod(self.runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", f"--socket={SOCKET}", "--width=1280",
             "--height=800", f"--scale={scale}", "--idle-time=0", "--no-config"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = os.path.join(self.runtime, SOCKET)

        def listening():
            if self.process.poll() is not None:
                raise RuntimeError("weston ended")
            with socket.socket(socket.AF_UNIX) as s:
                try:
                    s.connect(path)
                    return True
                except OSError:
                    return False
        try:
            wait_until("weston to listen", listening, timeout=30, interval=0.05)
        except BaseException:
            self.end()
            raise

    def env(self, base=None):
        """`base` (the process's environment by default) as an application in this session sees it."""
        env = dict(os.environ if base is None else base, WAYLAND_DISPLAY=SOCKET, XDG_RUNTIME_DIR=self.runtime)
        env.pop("DISPLAY", None)
        env.pop("GDK_BACKEND", None)
        return env

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=30)
        shutil.rmtree(self.runtime, ignore_errors=True)


def main(argv):
    scale = 1
    if argv[:1] == ["--scale"]:
        scale, argv = int(argv[1]), argv[2:]
    if argv[:1] != ["--"] or len(argv) < 2:
        sys.stderr.write("usage: weston.py [--scale N] -- CMD [ARG...]\n")
        return 2
    session = Weston(scale)
    try:
        return subprocess.run(argv[1:], env=session.env()).returncode
    finally:
        session.end()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
