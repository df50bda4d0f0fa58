#!/usr/bin/env bash
# with-keyring.sh [--hiding] CMD [ARG...]
#
# Runs CMD against a Secret Service of its own: a private D-Bus session bus (../session/session.py),
# a private HOME and XDG_RUNTIME_DIR (fresh, mode 700) and a gnome-keyring-daemon whose login
# keyring is unlocked with the empty password. Nothing of the user's own keyring or session is
# touched. Exits with CMD's status and removes everything it made; fails when CMD leaves a process
# running (see ../session/session.py).
#
# With --hiding the Secret Service is hiding_store.py instead: a store that lists nothing of a
# locked collection, as a password manager's does (see there).
#
# The empty password must reach the daemon as a lone newline on standard input: given zero
# bytes, gnome-keyring asks for a password on the display instead.
set -euo pipefail

hiding=""
if [ "${1:-}" = "--hiding" ]; then
  hiding="--hiding"
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: with-keyring.sh [--hiding] CMD [ARG...]" >&2
  exit 2
fi

if [ -z "${SELVAN_KEYRING_SESSION:-}" ]; then
  root="$(mktemp -d "${TMPDIR:-/tmp}/selvan-keyring.XXXXXX")"
  chmod 700 "$root"
  cleanup() { rm -rf "$root"; }
  trap cleanup EXIT
  mkdir -m 700 "$root/home" "$root/run"
  export HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
  export XDG_DATA_HOME="$root/home/.local/share" XDG_CONFIG_HOME="$root/home/.config" \
         XDG_CACHE_HOME="$root/home/.cache"
  unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  status=0
  SELVAN_KEYRING_SESSION=1 "$(dirname "$0")/../session/session.py" --bus -- "$0" $hiding "$@" || status=$?
  exit "$status"
fi

# Inside the private bus. The daemon stays in the foreground as our child, so that it is ended and
# waited for below. It takes the Secret Service name a moment after it starts; a client asking in
# between would make the bus start another, locked daemon. So wait for the name (a signal of the
# bus, not a poll) before CMD runs.
unset SELVAN_KEYRING_SESSION
if [ -n "$hiding" ]; then
  # Debian's python: python3-dbus and python3-gi are its modules.
  /usr/bin/python3 "$(dirname "$0")/hiding_store.py" &
else
  echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets &
fi
daemon=$!
gdbus wait --session --timeout 30 org.freedesktop.secrets

status=0
"$@" || status=$?

# A test may have replaced the daemon (keyring-control restart), and the new one forked away from
# us: ours are those whose environment has our private XDG_RUNTIME_DIR. session.py gives them a
# moment to go before it calls them left behind.
kill "$daemon" 2>/dev/null || true
for pid in $(pgrep -u "$(id -u)" -x gnome-keyring-d 2>/dev/null || true); do
  if tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
    kill "$pid" 2>/dev/null || true
  fi
done
wait "$daemon" 2>/dev/null || true
exit "$status"
