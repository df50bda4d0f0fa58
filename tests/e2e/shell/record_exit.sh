#!/bin/sh
# Started by WebKitWebDriver as the browser binary: runs the application with the driver's
# arguments and hands its exit status to the test through a FIFO.
"$SELVAN_APP" "$@"
status=$?
printf '%s\n' "$status" > "$SELVAN_EXIT_FIFO"
exit "$status"
