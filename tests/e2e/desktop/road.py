"""Set-up shared by the end-to-end tests that drive the real application through WebKitWebDriver.

What a test gets from here:
- `Driver`, `wait_until`: WebKitWebDriver and the condition poll, from tests/e2e/support/webdriver.py;
- `start_service`: the stand-in service (tests/fixtures/service/server.mjs), plain or HTTPS;
- `preview_application`: that service, the exit FIFO, the driver and the environment of a start
  that signs in against the service's test server;
- `install_browser`: the stand-in system browser as the default http(s) handler of the private
  XDG folders that tests/support/keyring/with-keyring.sh makes, with its record FIFO;
- `LoopbackServer`, `read_head`: a threaded loopback server to build stand-ins on, and the request
  head it reads;
- `ConnectProxy`: an HTTP CONNECT proxy that takes one host on port 443 to a loopback port, so
  that the `server` pane reaches the cabinet at its real HTTPS origin;
- `accepted_cabinet`: the stand-in cabinet at https://cabinet.selvan.ru, the one origin whose
  appearance reports the application accepts, through `ConnectProxy`;
- `pane_handle`, `in_context`: the browsing context of a pane that appeared, and a script run there;
- `close_application`: the page's own close path, waited out to the end of every process;
- `screenshot`, `processes_with`, `processes_below`, `processes_below_with`, `web_processes_below`,
  `application_processes`, `wait_ended`: artefacts and the leftover-process checks.

Nothing here sleeps to wait for the application: every wait is a poll of a condition with a
deadline, or a blocking read.
"""
import base64
import hashlib
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webdriver import Driver, free_port, wait_until  # noqa: E402,F401  (part of what road offers)

SOURCE = os.environ.get("SELVAN_SOURCE_DIR", os.getcwd())
BINARY = os.environ.get("SELVAN_BINARY_DIR", os.path.join(SOURCE, "build"))


WINDOW_TITLE = "Сельван"
TOOLBAR = 42  # the shell page's toolbar height: the panes start below it
INNER_HEIGHT = 720  # the shell view's height in a fresh profile; the menu bar lies above it


def app_window():
    """The X window of the application (xdotool's id) and its geometry: {X, Y, WIDTH, HEIGHT}."""
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$"],
                           capture_output=True, text=True, timeout=60).stdout.split()
    if not found:
        raise RuntimeError("the application's window never showed")
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]], capture_output=True, text=True,
                           check=True).stdout
    g = dict(line.split("=", 1) for line in shell.split())
    return found[0], {k: int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}


def window_geometry():
    """The window of a fresh window placement: its id, the shell view's x, y, width and height on
    the screen, and the height of the menu bar above the view."""
    window, g = app_window()
    # The shell view fills the window below the menu bar.
    menu = g["HEIGHT"] - INNER_HEIGHT
    if not 0 <= menu < 100:
        raise RuntimeError(f"unexpected window height {g['HEIGHT']}: not a fresh window placement")
    return window, g["X"], g["Y"] + menu, g["WIDTH"], INNER_HEIGHT, menu


def click_tab(window, menu, width, tab):
    """A real pointer click on a tab button of the shell page."""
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


def screenshot(name):
    """The whole X screen (all panes, which the session's own screenshot does not show)."""
    folder = os.path.join(BINARY, "test-artifacts", "e2e")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


class Service:
    """One stand-in service process; ends with its standard input (--exit-with-stdin)."""

    def __init__(self, extra_args=()):
        self.proc = subprocess.Popen(
            ["node", os.path.join(SOURCE, "tests/fixtures/service/server.mjs"), "--exit-with-stdin", *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the stand-in service did not start")
        info = json.loads(line)
        self.port, self.control_port, self.url = info["port"], info["control"], info["url"]

    def log(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.control_port}/__control/log", timeout=10) as r:
            return json.loads(r.read().decode())

    def control(self, path, body):
        """A control call of the stand-in (POST with a JSON body); answers its JSON."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}{path}", method="POST",
                                     data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read().decode() or "null")

    def answer(self, *answers):
        """Scripts the next answers of the service."""
        self.control("/__control/answers", list(answers))

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def start_service(tls_dir=None):
    args = []
    if tls_dir:
        args += ["--tls-cert", os.path.join(tls_dir, "server.pem"), "--tls-key", os.path.join(tls_dir, "server.key")]
    return Service(args)


def exit_fifo(test):
    """The FIFO the application writes its exit status to, opened for reading before the
    application starts (so its write never blocks for want of a reader) and closed with the test.
    Returns its path and the reading descriptor."""
    path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "selvan-exit")
    os.mkfifo(path)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    test.addCleanup(os.close, fd)
    return path, fd


def preview_application(test):
    """What a test of build/selvan signing in against the stand-in service's test server needs, each
    ended with the test: sets test.service, test.auth_url, test.exit_fifo, test.exit_fd and
    test.driver, and the application's environment (the core kit of the fixtures)."""
    test.service = start_service()
    test.addCleanup(test.service.stop)
    test.auth_url = test.service.url + "/lab/native-api/"
    test.exit_fifo, test.exit_fd = exit_fifo(test)
    os.environ.update({
        "SELVAN_APP": os.path.join(BINARY, "selvan"),
        "SELVAN_EXIT_FIFO": test.exit_fifo,
        "SELVAN_DESKTOP_PREVIEW_AUTH_URL": test.auth_url,
        "SELVAN_DESKTOP_PREVIEW_RUNTIME": os.path.join(BINARY, "fixtures/core-kit"),
        "NO_AT_BRIDGE": "1",
    })
    test.driver = Driver()
    test.addCleanup(test.driver.stop)


def exit_status(fd, timeout=60):
    """The status the launcher script wrote into the exit FIFO (read end `fd`) once the application
    ended, or None when it had not ended within `timeout` seconds. Reading it is how a test waits
    for the application's end before it reports."""
    text = b""
    deadline = time.monotonic() + timeout
    while not text.endswith(b"\n"):
        readable, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not readable:
            return None
        chunk = os.read(fd, 64)
        if not chunk:  # no writer yet
            if time.monotonic() >= deadline:
                return None
            select.select([], [], [], 0.02)  # a poll interval
            continue
        text += chunk
    return text.decode().strip()


# The kernel keeps 15 bytes of a process's name.
WEB_PROCESS = "WebKitWebProces"


def processes_below(root):
    """Every process below root (its children, theirs ...) with its name: pid → name. A sandboxed
    web process is no child of the application: it runs below the bubblewrap processes WebKit
    starts for it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name, rest = stat.split("(", 1)[1].rsplit(")", 1)
            children.setdefault(int(rest.split()[1]), []).append((int(entry), name))
    found, queue = {}, [root]
    while queue:
        for child, name in children.get(queue.pop(), []):
            found[child] = name
            queue.append(child)
    return found


def web_processes_below(root):
    """The web processes below root: pids."""
    return [pid for pid, name in processes_below(root).items() if name == WEB_PROCESS]


def application_processes():
    """The running application (started with --automation) and every process below it: the web
    processes of its views, its core ..."""
    found = processes_with(os.path.join(BINARY, "selvan") + "\0--automation")
    for pid in list(found):
        found += list(processes_below(pid))
    return found


def running(pid):
    """Whether pid runs (an ended process its parent has not collected yet does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_ended(pids, what, timeout=30):
    """Until none of pids runs, so the test reports only once what it started has ended (a web
    process goes a moment after the application)."""
    wait_until(what, lambda: not [pid for pid in pids if running(pid)] or None, timeout=timeout)


def store_session(auth_url, session):
    """The credential-store item a completed sign-in leaves (no gateway key yet), so that the next
    start restores `session` (from the stand-in's /__control/session) silently; with `session`
    None, the item of a user who signed out (the device id alone). Answers the record stored."""
    account = base64.urlsafe_b64encode(hashlib.sha256(auth_url.encode()).digest()).decode().rstrip("=")
    now = int(time.time())
    record = {"device_id": str(uuid.uuid4()),
              "session": session and {"user_id": session["user_id"], "cookie": session["cookie"],
                                      "expires": now + 590, "renew_until": now + 86400},
              "gateway": None, "gateway_owner": None}
    # "--": an account name may begin with "-", which would read as an option.
    subprocess.run(["secret-tool", "store", "--label=selvan test", "--", "xdg:schema", "ru.selvan.desktop.Credential",
                    "service", "ru.selvan.desktop.preview.auth", "account", account],
                   input=json.dumps(record).encode(), check=True)
    return record


def make_certs(folder, *hosts):
    subprocess.run([os.path.join(SOURCE, "tests/support/tls/make-test-certs.sh"), folder, *hosts], check=True,
                   stdout=subprocess.DEVNULL)
    return folder


def install_browser():
    """Makes the stand-in browser the default http(s) handler of this test's private XDG folders
    (never anyone's real ones) and answers the FIFO its visits are written to."""
    data, config, run = (os.environ.get(k, "") for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"))
    temp = os.environ.get("TMPDIR", "/tmp").rstrip("/") + "/"
    if not (data.startswith(temp) and config.startswith(temp) and run):
        raise RuntimeError("run under tests/support/keyring/with-keyring.sh: the XDG folders must be private")
    os.makedirs(os.path.join(data, "applications"), mode=0o700, exist_ok=True)
    os.makedirs(config, mode=0o700, exist_ok=True)
    fifo = os.path.join(run, "stand-in-browser.fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo, 0o600)
    script = os.path.join(SOURCE, "tests/fixtures/browser/browser.mjs")
    for file, entry in (("selvan-stand-in-browser.desktop", "default"), ("yandex-browser.desktop", "yandex")):
        with open(os.path.join(data, "applications", file), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                    f"Exec=/usr/bin/node {script} {fifo} {entry} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=selvan-stand-in-browser.desktop\n"
                "x-scheme-handler/https=selvan-stand-in-browser.desktop\n")
    # GIO takes the entries from these folders only, not from a desktop session or a portal.
    os.environ["XDG_DATA_DIRS"] = os.path.join(data, "none")
    os.environ["XDG_CONFIG_DIRS"] = os.path.join(config, "none")
    os.environ["GIO_USE_PORTALS"] = "0"
    os.environ.pop("XDG_CURRENT_DESKTOP", None)
    return fifo


class BrowserVisits:
    """The reading end of the stand-in browser's FIFO, opened before anything may launch it."""

    def __init__(self, fifo):
        self.fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)

    def read(self, timeout=60):
        text = b""
        deadline = time.monotonic() + timeout
        while not text.endswith(b"\n") and time.monotonic() < deadline:
            readable, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            if not readable:
                break
            chunk = os.read(self.fd, 65536)
            if chunk:
                text += chunk
            elif not text:
                # No writer yet: the FIFO reads as ended until the browser opens it.
                select.select([], [], [], 0.05)
            else:
                break
        return json.loads(text) if text else None

    def pending(self):
        """What a browser wrote since the last read, without waiting; b"" when none was launched."""
        try:
            return os.read(self.fd, 65536)
        except BlockingIOError:
            return b""

    def close(self):
        os.close(self.fd)


class LoopbackServer(threading.Thread):
    """A listening socket on a free loopback port; each connection goes to `serve` on a thread of
    its own until `stop`."""

    def __init__(self):
        super().__init__(daemon=True)
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]

    def run(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        raise NotImplementedError

    def stop(self):
        self.server.close()


def read_head(client):
    """An HTTP request head from the socket: its request line and what came after the blank line,
    or None when the peer went first."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = client.recv(4096)
        if not chunk:
            return None
        head += chunk
    fields, rest = head.split(b"\r\n\r\n", 1)
    return fields.split(b"\r\n", 1)[0].decode("latin-1"), rest


class ConnectProxy(LoopbackServer):
    """An HTTP proxy that only tunnels CONNECT <host>:443 to 127.0.0.1:<port>; anything else is
    refused with 403, so the panes reach nothing else through it."""

    def __init__(self, host, port):
        super().__init__()
        self.host, self.target = host, port
        self.tunnels = 0

    def serve(self, client):
        try:
            head = read_head(client)
            if head is None:
                return
            line, rest = head[0].split(), head[1]
            if len(line) < 2 or line[0] != "CONNECT" or line[1] != f"{self.host}:443":
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            with socket.create_connection(("127.0.0.1", self.target)) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
                self.tunnels += 1
                if rest:
                    upstream.sendall(rest)
                pair = [client, upstream]
                while True:
                    readable, _, _ = select.select(pair, [], [])
                    for s in readable:
                        data = s.recv(65536)
                        if not data:
                            return
                        (upstream if s is client else client).sendall(data)
        except OSError:
            return
        finally:
            client.close()


CABINET_HOST = "cabinet.selvan.ru"


def accepted_cabinet(test, name):
    """The HTTPS stand-in cabinet at https://cabinet.selvan.ru, the only origin whose appearance
    reports the application accepts: a test certificate for that host (in build/test-home/<name>),
    the stand-in service over TLS and a CONNECT proxy onto it, stopped with the test. Answers the
    certificate folder, the service and the environment that sends the panes there (the loopback,
    where the agent core serves, stays direct); the WebDriver session must trust the certificate."""
    certs = make_certs(os.path.join(BINARY, "test-home", name, "certs"), CABINET_HOST)
    cabinet = start_service(certs)
    test.addCleanup(cabinet.stop)
    proxy = ConnectProxy(CABINET_HOST, cabinet.port)
    proxy.start()
    test.addCleanup(proxy.stop)
    return certs, cabinet, {
        "SELVAN_DESKTOP_PREVIEW_CABINET_URL": f"https://{CABINET_HOST}/app",
        "https_proxy": f"http://127.0.0.1:{proxy.port}",
        "no_proxy": "127.0.0.1,localhost",
        "GIO_USE_PROXY_RESOLVER": "libproxy",
    }


def in_context(driver, handle, script, args=None):
    """Runs the script in the browsing context `handle` and goes back to the one before."""
    back = driver.call("GET", driver.s("/window"))
    driver.call("POST", driver.s("/window"), {"handle": handle})
    try:
        return driver.run_sync(script, args)
    finally:
        driver.call("POST", driver.s("/window"), {"handle": back})


def pane_handle(driver, known):
    """The handle of the browsing context that appeared beside `known` (a pane is created the first
    time it is shown)."""
    def probe():
        new = [h for h in driver.call("GET", driver.s("/window/handles")) if h not in known]
        return new[0] if len(new) == 1 else None
    return wait_until("a new pane", probe, timeout=30)


def close_application(test, driver, exit_fd):
    """Closes the window from the shell page; the test goes on only once the application, and all it
    started, has ended with status 0."""
    started = application_processes()
    driver.run_sync("window.selvanShell.window.close(); return true;")
    test.assertEqual(exit_status(exit_fd), "0", "the application did not end")
    wait_ended(started, "the application's processes to end")
    driver.end()


def processes_with(marker):
    """Ids of this user's processes whose command line contains marker."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def processes_below_with(root, marker):
    """Ids of the processes below root whose command line contains marker: what a test started,
    not another copy of the program that runs elsewhere on the machine."""
    found = []
    for pid in processes_below(root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(pid)
        except OSError:
            continue
    return found

