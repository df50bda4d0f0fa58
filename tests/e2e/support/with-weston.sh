#!/usr/bin/env bash
# with-weston.sh CMD [ARG...]: runs CMD as a client of a Wayland session of its own, the way a
# GNOME or KDE Wayland session runs a program: a headless weston with the pixman renderer (no GPU
# here), WAYLAND_DISPLAY naming it and DISPLAY unset, so GTK takes its Wayland backend and draws the
# window's title bar itself. Weston's log goes to weston.log in its runtime folder and is printed
# when CMD fails. Exits with CMD's status; weston and the clients it started end with it.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: with-weston.sh CMD [ARG...]" >&2
  exit 2
fi
made=""
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then  # the compositor's socket lives there
  made="$(mktemp -d "${TMPDIR:-/tmp}/selvan-weston.XXXXXX")"
  export XDG_RUNTIME_DIR="$made"
fi
socket="selvan-weston-$$"
log="$XDG_RUNTIME_DIR/$socket.log"
weston --backend=headless-backend.so --use-pixman --socket="$socket" --idle-time=0 >"$log" 2>&1 &
compositor=$!
cleanup() {
  kill "$compositor" 2>/dev/null || true
  wait "$compositor" 2>/dev/null || true
  rm -f "$log"
  [ -z "$made" ] || rm -rf "$made"
}
trap cleanup EXIT
# Weston makes its socket once it listens; a client that connects from then on is served once its
# loop runs. A weston that ends first failed to start.
until [ -S "$XDG_RUNTIME_DIR/$socket" ]; do
  if ! kill -0 "$compositor" 2>/dev/null; then
    cat "$log" >&2
    echo "with-weston.sh: weston ended before it listened" >&2
    exit 1
  fi
  sleep 0.05
done
status=0
env -u DISPLAY WAYLAND_DISPLAY="$socket" "$@" || status=$?
[ "$status" -eq 0 ] || cat "$log" >&2
exit "$status"
