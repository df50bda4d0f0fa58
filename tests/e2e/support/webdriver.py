"""WebKitWebDriver for the end-to-end tests that drive the real application: the driver on a free
loopback port, its W3C calls, and the page-state polls built on them.

Nothing here sleeps to wait for the application: every wait is a poll of a condition with a
deadline.
"""
import json
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, probe, timeout=60, interval=0.1):
    """Polls probe() until it gives a true value; fails with `what` and the last value otherwise."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(interval)  # a poll interval, not a wait for something to happen
    raise AssertionError(f"timed out waiting for {what}; last seen: {last!r}")


class Driver:
    """WebKitWebDriver and one session of the application it starts."""

    def __init__(self):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                     stdout=subprocess.DEVNULL, stderr=sys.stderr)
        self.session = None
        # The driver gives no sign that it listens but the listening socket itself.
        wait_until("WebKitWebDriver to listen", self._listening, timeout=30, interval=0.05)

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError("WebKitWebDriver ended")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read().decode())["value"]
        except urllib.error.HTTPError as e:
            return {"__error": e.code, "body": e.read().decode(errors="replace")}

    def start(self, binary, args, options=None):
        """Starts the application (binary, args) under a new session; answers the session's value."""
        browser = {"binary": binary, "args": args}
        browser.update(options or {})
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "selvan", "webkitgtk:browserOptions": browser}}}, timeout=90)
        if "sessionId" not in value:
            raise AssertionError("no session: " + json.dumps(value))
        self.session = value["sessionId"]
        return value

    def s(self, path):
        return f"/session/{self.session}{path}"

    def run_async(self, script, args=None):
        return self.call("POST", self.s("/execute/async"),
                         {"script": "const done = arguments[arguments.length - 1];" + script, "args": args or []})

    def run_sync(self, script, args=None):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": args or []})

    def invoke(self, command, args=None):
        """One page command from the shell page; answers {ok, v} or {ok: false, e}."""
        return self.run_async(
            "window.selvanShell.invoke(arguments[0], arguments[1]).then("
            "(v) => done({ok: true, v}), (e) => done({ok: false, e: String(e && e.message || e)}));",
            [command, args or {}])

    def status(self):
        answer = self.invoke("desktop_status")
        return answer.get("v") if isinstance(answer, dict) and answer.get("ok") else None

    def wait_phase(self, phase, tab=None, timeout=90):
        def probe():
            snapshot = self.status()
            if snapshot and snapshot.get("phase") == phase and (tab is None or snapshot.get("tab") == tab):
                return snapshot
            self._last = snapshot
            return None
        try:
            return wait_until(f"phase {phase}", probe, timeout=timeout, interval=0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}; last snapshot {getattr(self, '_last', None)}") from None

    def click(self, css):
        found = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        if not isinstance(found, dict) or not found:
            raise AssertionError(f"no element {css}: {found}")
        element = next(iter(found.values()))
        result = self.call("POST", self.s(f"/element/{element}/click"), {})
        if isinstance(result, dict) and "__error" in result:
            raise AssertionError(f"click on {css} failed: {result}")

    def painted(self):
        """Waits for two animation frames of the shell page, so a screenshot shows what was drawn."""
        return self.run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def end(self):
        if self.session is not None:
            self.call("DELETE", self.s(""), timeout=30)
            self.session = None

    def stop(self):
        self.end()
        self.proc.terminate()
        self.proc.wait(timeout=10)
