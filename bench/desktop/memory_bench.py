#!/usr/bin/env python3
"""Memory and idle CPU of the signed-in window, beside Chromium showing the same pages.

    memory_bench.py [--rounds N] [--settle S] [--window W] [--only CASE,...] [--parts]

Runs under a private Secret Service (tests/support/keyring/with-keyring.sh) on an X display
(scripts/bench supplies Xvfb). Each round measures, back to back on the same display:

- the application (SELVAN_APP, default build/selvan) signed in through its silent restore of a
  session stored in the private keyring, against the stand-in service and the stand-in core kit
  (SELVAN_CORE_KIT), with both panes created and the computer tab visible;
- the same with the account's appearance set to an animated Liquid scene ("aurora", motion on);
- Chromium (/usr/bin/chromium --app) with three windows: the shell page's files from ui/ polling
  every 1.5 s as the application's page does (through a loopback stand-in of the page interface),
  the stand-in core's page and the stand-in cabinet, the same pages the panes show;
- Chromium with only that polling shell page.

For each: PSS (the sum of Pss in /proc/<pid>/smaps_rollup) of the process tree after S seconds
of idle (the agent core, its node process and children, is not counted: it is not the window),
then CPU (utime + stime over the tree) over the next W seconds, as a percentage of one core, and
for the application the frames drawn into its window in that time (X Damage reports), which
shows whether an animation keeps its pace. With several rounds the median of each figure is
printed; --parts adds each process's PSS from the last round. The ratios compare figures of the
same run, so a busy machine weighs on both sides; the absolute CPU figures are only as quiet as
the machine.
"""
import argparse
import ctypes
import http.server
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ.get("SELVAN_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e", "desktop"))
import road  # noqa: E402  (the stand-in service and the poll helper of the e2e tests)

IDENTIFIER = "ru.selvan.desktop.preview"
WINDOW_TITLE = "Сельван"
TOOLBAR = 42  # the shell page's toolbar height: the panes start below it
INNER_HEIGHT = 720  # the shell view's height in a fresh profile; the menu bar lies above it
CHROMIUM = "/usr/bin/chromium"
# Off the network and away from the desktop's keyring; --no-sandbox because the benchmark may
# run as root, where Chromium's sandbox refuses to start.
CHROMIUM_FLAGS = ["--no-sandbox", "--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--password-store=basic", "--window-size=1040,720"]
TICKS = os.sysconf("SC_CLK_TCK")
LIQUID_SCENE = {"skin": "liquid", "theme": "light", "tone": "aurora", "glass": True, "motion": True,
                "chatSurface": "panel"}


# ---- process trees ------------------------------------------------------------------------------

def _stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name is in parentheses and may hold spaces: the fields follow the last ')'.
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12])  # ppid, utime + stime


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def tree(root, exclude=None):
    """Ids of root and its descendants, less every process whose command line holds `exclude`
    (bytes) and that process's descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                ppid, _ = _stat(entry)
            except (OSError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        if exclude is not None and pid != root and exclude in _cmdline(pid):
            continue
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pids):
    ticks = {}
    for pid in pids:
        try:
            ticks[pid] = _stat(pid)[1]
        except (OSError, ValueError):
            pass
    return ticks


def describe(pid):
    args = [a for a in _cmdline(pid).split(b"\0") if a]
    if len(args) == 1:
        args = args[0].split(b" ")  # Chromium rewrites its command line as one text
    if not args:
        return str(pid)
    name = os.path.basename(args[0].decode(errors="replace"))
    for a in args[1:]:
        if a.startswith(b"--type="):
            name += " " + a[len(b"--type="):].decode()
        elif a.startswith(b"--utility-sub-type="):
            name += " " + a[len(b"--utility-sub-type="):].decode().rsplit(".", 1)[-1]
    return name


class FrameCounter(threading.Thread):
    """Counts the frames drawn into an X window: one X Damage report per drawing, re-armed at
    once, so a window that animates at its frame clock's rate reports about that many a second."""

    def __init__(self, xid, seconds):
        super().__init__(daemon=True)
        self.xid, self.seconds, self.frames = int(xid), seconds, None

    def run(self):
        x11, damage = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXdamage.so.1")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in (x11.XPending, x11.XConnectionNumber, x11.XFlush, x11.XCloseDisplay):
            f.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                 ctypes.POINTER(ctypes.c_int)]
        damage.XDamageCreate.restype = ctypes.c_ulong
        damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        damage.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        display = x11.XOpenDisplay(None)
        if not display:
            return
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not damage.XDamageQueryExtension(display, ctypes.byref(event_base), ctypes.byref(error_base)):
            x11.XCloseDisplay(display)
            return
        report = damage.XDamageCreate(display, self.xid, 3)  # XDamageReportNonEmpty
        x11.XFlush(display)
        event = (ctypes.c_long * 24)()  # XEvent: a union of 24 longs
        frames, fd = 0, x11.XConnectionNumber(display)
        deadline = time.monotonic() + self.seconds
        while time.monotonic() < deadline:
            while x11.XPending(display):
                x11.XNextEvent(display, event)
                if ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0] == event_base.value:  # XDamageNotify
                    frames += 1
                    damage.XDamageSubtract(display, report, 0, 0)
                    x11.XFlush(display)
            select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        x11.XCloseDisplay(display)
        self.frames = frames


def measure(root, settle, window, exclude=None, xid=None):
    """PSS after `settle` seconds, then CPU (and the frames drawn into the window xid, if given)
    over the next `window` seconds."""
    time.sleep(settle)  # the idle period being measured, not a wait for an event
    pids = tree(root, exclude)
    parts = sorted(((pss_kib(p), describe(p)) for p in pids), reverse=True)
    counter = FrameCounter(xid, window) if xid else None
    before = cpu_ticks(pids)
    started = time.monotonic()
    if counter:
        counter.start()
    time.sleep(window)  # the measured interval
    elapsed = time.monotonic() - started
    after = cpu_ticks(tree(root, exclude))
    used = sum(t - before.get(pid, 0) for pid, t in after.items())
    if counter:
        counter.join(timeout=10)
    fps = counter.frames / window if counter and counter.frames is not None else float("nan")
    return {"pss_mib": sum(k for k, _ in parts) / 1024, "cpu_pct": 100.0 * used / TICKS / elapsed, "fps": fps,
            "parts": [(name, kib / 1024) for kib, name in parts if kib > 0]}


def stop(proc, timeout=20):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---- the application ----------------------------------------------------------------------------

def window_geometry():
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$"],
                           capture_output=True, text=True, timeout=60).stdout.split()
    if not found:
        raise RuntimeError("the application's window never showed")
    window = found[0]
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                           check=True).stdout
    g = dict(line.split("=", 1) for line in shell.split())
    # The shell view fills the window below the menu bar.
    menu = int(g["HEIGHT"]) - INNER_HEIGHT
    if not 0 <= menu < 100:
        raise RuntimeError(f"unexpected window height {g['HEIGHT']}: not a fresh window placement")
    return window, int(g["X"]), int(g["Y"]) + menu, int(g["WIDTH"]), INNER_HEIGHT, menu


def click_tab(window, menu, width, tab):
    # The two tab buttons sit side by side at the toolbar's centre, each at least 88 px wide.
    x = width // 2 + (-45 if tab == "computer" else 45)
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(menu + TOOLBAR // 2), "click", "1"],
                   check=True)
    # Away from the toolbar, so that no hover effect keeps the shell page drawing.
    subprocess.run(["xdotool", "mousemove", "--window", window, str(width // 2), str(menu + TOOLBAR + 300)],
                   check=True)


def pane_picture(x, y, width, height):
    """A small picture of the pane area; x, y, width, height are the shell view's on the screen."""
    grab = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height - TOOLBAR}+{x}+{y + TOOLBAR}",
                           "miff:-"], capture_output=True, check=True).stdout
    return subprocess.run(["convert", "-", "+repage", "-scale", "24x24!", "-depth", "8", "rgb:-"], input=grab,
                          capture_output=True, check=True).stdout


def still_picture(x, y, width, height):
    """The pane's picture when two takes 0.3 s apart agree, else None."""
    first = pane_picture(x, y, width, height)
    time.sleep(0.3)  # the interval between the two takes
    return first if pane_picture(x, y, width, height) == first else None


def web_processes(root, kit):
    return [p for p in tree(root, kit.encode()) if b"WebKitWebProcess" in _cmdline(p)]


def run_application(app, kit, appearance, settle, window, shots):
    work = tempfile.mkdtemp(prefix="selvan-memory-bench.")
    service = road.start_service()
    proc = None
    try:
        auth_url = f"http://127.0.0.1:{service.port}/lab/native-api/"
        session = road.control(service, "/__control/session", {"fixture": True})
        road.store_session(auth_url, session)
        data = os.path.join(work, "data")
        if appearance:
            folder = os.path.join(data, IDENTIFIER, "appearance")
            os.makedirs(folder)
            with open(os.path.join(folder, session["user_id"]), "w") as f:
                json.dump({"user": session["user_id"], "local": False, "preferences": appearance}, f)
        env = dict(os.environ, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(work, "cache"), NO_AT_BRIDGE="1",
                   SELVAN_DESKTOP_PREVIEW_AUTH_URL=auth_url,
                   SELVAN_DESKTOP_PREVIEW_CABINET_URL=f"http://127.0.0.1:{service.port}/app",
                   SELVAN_DESKTOP_PREVIEW_RUNTIME=kit)
        with open(os.path.join(work, "app.log"), "wb") as log:
            proc = subprocess.Popen([app], env=env, stdout=log, stderr=subprocess.STDOUT)

        def alive(value):
            if proc.poll() is not None:
                raise RuntimeError(f"the application ended with {proc.returncode}: " + tail(work))
            return value

        # Restored and the core shown: the core runs and the computer pane has its web process.
        road.wait_until("the computer pane", lambda: alive(
            any(kit.encode() in _cmdline(p) for p in tree(proc.pid)) and len(web_processes(proc.pid, kit)) >= 2),
            timeout=120, interval=0.2)
        xid, x, y, width, height, menu = window_geometry()
        click_tab(xid, menu, width, "server")
        road.wait_until("the server pane", lambda: alive(
            len(web_processes(proc.pid, kit)) >= 3 and any(r["path"] == "/app" for r in service.log())),
            timeout=60, interval=0.2)
        # The cabinet drawn (its picture holds still), then the computer tab again: the pane's
        # picture changes.
        cabinet = road.wait_until("the cabinet drawn", lambda: alive(still_picture(x, y, width, height)),
                                  timeout=30, interval=0.2)
        click_tab(xid, menu, width, "computer")
        road.wait_until("the computer tab", lambda: alive(pane_picture(x, y, width, height) != cabinet),
                        timeout=30, interval=0.2)
        result = measure(proc.pid, settle, window, kit.encode(), xid)
        alive(True)
        if shots:
            subprocess.run(["import", "-window", "root", shots], check=False)
        return result
    except Exception:
        if shots:
            subprocess.run(["import", "-window", "root", shots.replace(".png", "-failed.png")], check=False)
        raise
    finally:
        if proc is not None:
            cores = [p for p in tree(proc.pid) if kit.encode() in _cmdline(p)]
            stop(proc)
            # The core ends with the application; a leftover would spoil the next measurement.
            for pid in cores:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        service.stop()
        subprocess.run(["secret-tool", "clear", "xdg:schema", "ru.selvan.desktop.Credential"], check=False)
        shutil.rmtree(work, ignore_errors=True)


def tail(work):
    try:
        with open(os.path.join(work, "app.log"), errors="replace") as f:
            return f.read()[-2000:]
    except OSError:
        return ""


# ---- Chromium -----------------------------------------------------------------------------------

SNAPSHOT = {"phase": "visible", "tab": "computer", "title": None, "detail": None}

# The page interface of the shell page, answered over loopback HTTP: each call is a round trip to
# another process, as the application's command calls are.
STUB = """window.selvanShell = {
  invoke: (name, args) => fetch('/invoke/' + encodeURIComponent(name), {method: 'POST', body: JSON.stringify(args)})
    .then((r) => r.json()),
  window: { minimize() {}, toggleMaximize() {}, close() {}, startDragging() {} },
};
"""


class Pages(http.server.ThreadingHTTPServer):
    """The pages Chromium shows: the shell page (ui/) with its interface stand-in, the stand-in
    core's page, and the answers of the stand-in interface."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), PageHandler)
        with open(os.path.join(SOURCE, "ui", "index.html")) as f:
            page = f.read()
        self.shell = page.replace('<script src="./shell.js" defer></script>',
                                  '<script src="./stub.js"></script>\n<script src="./shell.js" defer></script>')
        if self.shell == page:
            raise RuntimeError("ui/index.html no longer loads shell.js as the benchmark expects")
        self.calls = 0


class PageHandler(http.server.BaseHTTPRequestHandler):
    FILES = {"/shell.css": ("ui/shell.css", "text/css"), "/shell.js": ("ui/shell.js", "text/javascript"),
             "/loading-logo.gif": ("ui/loading-logo.gif", "image/gif"),
             "/loading-logo-static.png": ("ui/loading-logo-static.png", "image/png"),
             "/core/": ("tests/fixtures/core-web/index.html", "text/html; charset=utf-8")}

    def _send(self, body, mime):
        self.send_response(200)
        self.send_header("Content-Type", mime)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # noqa: N802  (http.server's name)
        if self.path == "/index.html":
            return self._send(self.server.shell.encode(), "text/html; charset=utf-8")
        if self.path == "/stub.js":
            return self._send(STUB.encode(), "text/javascript")
        if self.path in self.FILES:
            file, mime = self.FILES[self.path]
            with open(os.path.join(SOURCE, file), "rb") as f:
                return self._send(f.read(), mime)
        self.send_error(404)

    def do_POST(self):  # noqa: N802
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.calls += 1
        return self._send(json.dumps(SNAPSHOT).encode(), "application/json")

    def log_message(self, *args):
        pass


def run_chromium(urls, settle, window):
    profile = tempfile.mkdtemp(prefix="selvan-memory-bench-chromium.")
    proc = None
    try:
        base = [CHROMIUM, f"--user-data-dir={profile}", *CHROMIUM_FLAGS]
        proc = subprocess.Popen(base + [f"--app={urls[0]}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def renderers():
            if proc.poll() is not None:
                raise RuntimeError(f"Chromium ended with {proc.returncode}")
            return [p for p in tree(proc.pid) if b"--type=renderer" in _cmdline(p)]
        road.wait_until("Chromium's first page", lambda: len(renderers()) >= 1, timeout=60, interval=0.2)
        # Further starts with the same profile hand their address to the running browser and end.
        for url in urls[1:]:
            subprocess.run(base + [f"--app={url}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
        road.wait_until("Chromium's pages", lambda: len(renderers()) >= len(urls), timeout=60, interval=0.2)
        return measure(proc.pid, settle, window)
    finally:
        if proc is not None:
            stop(proc)
        shutil.rmtree(profile, ignore_errors=True)


# ---- the run ------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--settle", type=float, default=10.0)
    parser.add_argument("--window", type=float, default=30.0)
    parser.add_argument("--parts", action="store_true", help="print each process's PSS")
    parser.add_argument("--only", default="", help="comma-separated cases to run (app, app-liquid, chromium, "
                        "chromium-poll); the others print as absent")
    args = parser.parse_args()
    app = os.path.abspath(os.environ.get("SELVAN_APP", os.path.join(SOURCE, "build", "selvan")))
    kit = os.path.abspath(os.environ.get("SELVAN_CORE_KIT", os.path.join(os.path.dirname(app), "fixtures",
                                                                        "core-kit")))
    shots = os.environ.get("SELVAN_BENCH_SHOTS")

    pages = Pages()
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    pages_at = f"http://127.0.0.1:{pages.server_address[1]}"
    cabinet = road.start_service()
    # Three origins, as the application's three views have: the shell page, the core, the cabinet.
    three = [f"{pages_at}/index.html", f"http://localhost:{pages.server_address[1]}/core/",
             f"http://127.0.0.1:{cabinet.port}/app"]

    cases = {
        "app": ("application, both panes, computer tab",
                lambda shot: run_application(app, kit, None, args.settle, args.window, shot)),
        "chromium": ("Chromium --app, the same three pages", lambda shot: run_chromium(three, args.settle, args.window)),
        "chromium-poll": ("Chromium --app, the polling shell page",
                          lambda shot: run_chromium(three[:1], args.settle, args.window)),
        "app-liquid": ("application, animated Liquid scene",
                       lambda shot: run_application(app, kit, LIQUID_SCENE, args.settle, args.window, shot)),
    }
    chosen = [c for c in args.only.split(",") if c] or list(cases)
    unknown = set(chosen) - set(cases)
    if unknown:
        parser.error("unknown cases: " + ", ".join(sorted(unknown)))
    runs = {key: [] for key in chosen}
    try:
        # Round by round and case by case, so that a slow phase of the machine weighs on every case.
        for i in range(args.rounds):
            for key in chosen:
                runs[key].append(cases[key][1](shots and os.path.join(shots, f"{key}-{i + 1}.png")))
    finally:
        cabinet.stop()
        pages.shutdown()

    med = {k: {m: statistics.median(r[m] for r in v) for m in ("pss_mib", "cpu_pct", "fps")}
           for k, v in runs.items()}
    print(f"Signed-in window after {args.settle:g} s idle: PSS, then CPU and frames drawn over {args.window:g} s "
          f"({args.rounds} round{'s' if args.rounds > 1 else ''}, median; agent core not counted)")
    print(f"{'':40} {'PSS MiB':>9} {'CPU % core':>11} {'frames/s':>9}")
    for key in chosen:
        fps = "" if med[key]["fps"] != med[key]["fps"] else f"{med[key]['fps']:9.1f}"
        print(f"{cases[key][0]:40} {med[key]['pss_mib']:9.1f} {med[key]['cpu_pct']:11.2f} {fps:>9}")
    if args.parts:
        for key in chosen:
            print(f"  {key}: " + ", ".join(f"{n} {m:.0f}" for n, m in runs[key][-1]["parts"]))

    for label, (a, b), goal in (("PSS, application / Chromium three windows", ("app", "chromium"), "goal <= 0.70"),
                                ("idle CPU, application / Chromium polling page", ("app", "chromium-poll"),
                                 "goal <= 1.00")):
        if a in med and b in med:
            figure = "pss_mib" if label.startswith("PSS") else "cpu_pct"
            value = med[a][figure] / med[b][figure] if med[b][figure] > 0 else float("inf")
            print(f"{label:52} {value:6.2f}   ({goal})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
