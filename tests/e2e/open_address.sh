#!/bin/sh
# Stands in for the browser: records the address the program opens, one per line.
printf '%s\n' "$*" >> "$LIVE_E2E_OPENED"
