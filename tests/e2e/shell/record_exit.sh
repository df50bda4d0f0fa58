#!/bin/sh
# Started by WebKitWebDriver as the browser binary: runs the application with the driver's
# arguments and hands its exit status to the test through a FIFO.
"$SELVAN_APP" "$@"
status=$?
# Opened without blocking: a test that no longer reads (it ended, or never wanted the status) makes
# the open fail at once instead of holding this script, and the output it inherited, for ever.
printf '%s\n' "$status" | dd of="$SELVAN_EXIT_FIFO" oflag=nonblock conv=nocreat status=none 2>/dev/null || true
exit "$status"
