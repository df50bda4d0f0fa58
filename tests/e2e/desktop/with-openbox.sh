#!/usr/bin/env bash
# with-openbox.sh CMD [ARG...]: runs CMD on the current X display under openbox, so that
# maximising and full screen take effect (they do nothing without a window manager) and the
# window has the frame a user sees. openbox-rc.xml beside this script binds Alt+F4, title-bar
# drags and bottom-right corner drags to closing, moving and resizing, as a desktop does.
# Openbox runs its --startup command once it manages the screen; CMD waits for that.
set -euo pipefail
dir="$(mktemp -d "${TMPDIR:-/tmp}/selvan-openbox.XXXXXX")"
mkfifo "$dir/ready"
openbox --sm-disable --config-file "$(dirname "$0")/openbox-rc.xml" --startup "sh -c 'echo > \"$dir/ready\"'" >/dev/null 2>&1 &
wm=$!
cleanup() { kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
read -r _ < "$dir/ready"
status=0
"$@" || status=$?
exit "$status"
