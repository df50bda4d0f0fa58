#!/usr/bin/env bash
# with-keyring.sh CMD [ARG...]
#
# Runs CMD against a Secret Service of its own: a private D-Bus session bus (dbus-run-session),
# a private HOME and XDG_RUNTIME_DIR (fresh, mode 700) and a gnome-keyring-daemon whose login
# keyring is unlocked with the empty password. Nothing of the user's own keyring or session is
# touched. Exits with CMD's status and removes everything it made.
#
# The empty password must reach the daemon as a lone newline on standard input: given zero
# bytes, gnome-keyring asks for a password on the display instead.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: with-keyring.sh CMD [ARG...]" >&2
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
  SELVAN_KEYRING_SESSION=1 dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private bus. The daemon forks and its first process may return before the second
# has taken the Secret Service name; a client asking in between would make the bus start another,
# locked daemon. So wait for the name (a signal of the bus, not a poll) before CMD runs.
unset SELVAN_KEYRING_SESSION
eval "$(echo "" | gnome-keyring-daemon --unlock --components=secrets)"
gdbus wait --session --timeout 30 org.freedesktop.secrets

status=0
"$@" || status=$?

# The daemon leaves with the bus, but end it here so that no process outlives the run: ours is
# the one whose environment has our private XDG_RUNTIME_DIR.
for pid in $(pgrep -u "$(id -u)" -x gnome-keyring-d 2>/dev/null || true); do
  if tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
    kill "$pid" 2>/dev/null || true
  fi
done
exit "$status"
