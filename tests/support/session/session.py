#!/usr/bin/env python3
"""session.py [--bus] [--grace SECONDS] -- CMD [ARG...]

Runs CMD as a test of its own: every process CMD starts ends before this script does, so a test
runner that waits for the test's output to close is never held by a process that outlived it.

- This process is the child subreaper of everything below it (prctl PR_SET_CHILD_SUBREAPER): a
  process whose parent ended, a daemon that forked away, comes to us rather than to init, so all
  of CMD's processes are found by walking the tree from here.
- With --bus, CMD gets a private D-Bus session bus, as dbus-run-session gives one. When CMD ends,
  the bus and the services it activated for CMD (gnome-keyring, the keyring's prompter, the
  accessibility bus ...; known by a mark in the environment they inherit from the bus) are ended
  and waited for: they are the session's, not the test's.
- Any other process still running when CMD has ended is one the test left behind. The script waits
  for them to end on their own for at most --grace seconds (default 5: a web process notices its
  parent's end a moment later), then lists those that did not, kills them, and exits with status
  1 (or CMD's status, when CMD failed).

Exits with CMD's status (128 + signal when a signal ended it) unless it left a process behind.
"""
import ctypes
import os
import select
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
BUS_END_BOUND = 10  # seconds a bus service gets for SIGTERM before SIGKILL
BUS_MARK = "SELVAN_SESSION_BUS"  # in the environment of the bus, and so of all it starts


def usage():
    sys.stderr.write("usage: session.py [--bus] [--grace SECONDS] -- CMD [ARG...]\n")
    sys.exit(2)


def parse(argv):
    bus, grace = False, 5.0
    i = 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] == "--bus":
            bus = True
        elif argv[i] == "--grace" and i + 1 < len(argv):
            i += 1
            grace = float(argv[i])
        else:
            usage()
        i += 1
    if i >= len(argv) - 1:
        usage()
    return bus, grace, argv[i + 1:]


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_table():
    """{pid: (ppid, state)} of every process that can be read now."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields follow the last ")".
        fields = stat[stat.rindex(b")") + 2:].split()
        table[int(entry)] = (int(fields[1]), fields[0].decode())
    return table


def descendants(root, table):
    """Living (not zombie) processes below root, parents before children."""
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, queue = [], [root]
    while queue:
        for child in sorted(children.get(queue.pop(0), [])):
            queue.append(child)
            if table[child][1] != "Z":
                found.append(child)
    return found


def started_by_bus(pid, mark):
    """Whether pid carries the mark of the bus's environment: what the bus starts inherits it, and
    what they start in turn (the accessibility bus and its registry ...), whoever their parent is
    by now. The test's own processes never had it."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return mark in f.read().split(b"\0")
    except OSError:
        return False


def session_processes(bus, table):
    """The bus and what it started, by descent or by the mark in their environment."""
    if bus is None:
        return []
    mark = f"{BUS_MARK}={bus.pid}".encode()
    roots = [bus.pid] + [pid for pid in descendants(os.getpid(), table) if started_by_bus(pid, mark)]
    found = []
    for root in roots:
        for pid in [root] + descendants(root, table):
            if pid not in found:
                found.append(pid)
    return found


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        command = "?"
    return f"  {pid} {command or '[' + describe_name(pid) + ']'}"


def describe_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def reap():
    """Collects every child of ours that has ended (orphans that came to us included)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def wait_gone(pids, seconds):
    """Waits until every pid has ended (each one's pidfd becomes readable) or seconds pass;
    answers the pids still running."""
    fds = {}
    for pid in pids:
        try:
            fds[os.pidfd_open(pid)] = pid
        except ProcessLookupError:
            continue
    deadline = time.monotonic() + seconds
    try:
        while fds:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select(list(fds), [], [], left)
            for fd in ready:
                os.close(fd)
                del fds[fd]
            reap()
        return sorted(fds.values())
    finally:
        for fd in fds:
            os.close(fd)
        reap()


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def end(pids, bound):
    """SIGTERM, a bounded wait, then SIGKILL and a wait for what is still there."""
    signal_all(pids, signal.SIGTERM)
    left = wait_gone(pids, bound)
    signal_all(left, signal.SIGKILL)
    wait_gone(left, bound)


def start_bus():
    """A private session bus (dbus-daemon --session), its address in our environment."""
    read_end, write_end = os.pipe()
    # The mark names the bus by its process id, which is known only once it runs: the daemon is
    # started through a shell that puts its own id into the environment before it becomes the daemon.
    bus = subprocess.Popen(["sh", "-c", f'export {BUS_MARK}=$$; exec dbus-daemon --session --nofork --nopidfile'
                            f' --print-address={write_end}'],
                           stdin=subprocess.DEVNULL, pass_fds=(write_end,))
    os.close(write_end)
    with os.fdopen(read_end) as f:
        address = f.readline().strip()
    if not address:
        bus.wait()
        sys.stderr.write("session.py: the private D-Bus session bus did not start\n")
        sys.exit(1)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    for name in ("DBUS_SESSION_BUS_PID", "DBUS_SESSION_BUS_WINDOWID", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"):
        os.environ.pop(name, None)
    return bus


def main():
    bus_wanted, grace, command = parse(sys.argv[1:])
    become_subreaper()
    bus = start_bus() if bus_wanted else None

    # CMD in a process group of its own, so that an interrupt or the runner's SIGTERM reaches all of
    # it once through us.
    child = subprocess.Popen(command, process_group=0)

    def forward(signum, _frame):
        try:
            os.killpg(child.pid, signum)
        except ProcessLookupError:
            pass
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, forward)

    status = child.wait()
    status = 128 - status if status < 0 else status

    # What the bus started belongs to the session; everything else below us belongs to the test.
    table = process_table()
    session = set(session_processes(bus, table))
    left = [pid for pid in descendants(os.getpid(), table) if pid not in session]
    if left:
        left = wait_gone(left, grace)
    if left:
        # Read before they are killed, so the list names what they were.
        listing = [describe(pid) for pid in left]
        signal_all(left, signal.SIGKILL)
        wait_gone(left, BUS_END_BOUND)
        sys.stderr.write(f"session.py: the test left {len(left)} process(es) running "
                         f"{grace:g} s after it ended; killed:\n" + "\n".join(listing) + "\n")
        if status == 0:
            status = 1

    if bus:
        services = [pid for pid in session_processes(bus, process_table()) if pid != bus.pid]
        end(services, BUS_END_BOUND)
        end([bus.pid], BUS_END_BOUND)
    # A session service may itself have left an orphan to us: end it quietly with the session.
    end(descendants(os.getpid(), process_table()), BUS_END_BOUND)
    return status


if __name__ == "__main__":
    sys.exit(main())
