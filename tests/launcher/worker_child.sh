#!/usr/bin/env bash
# A worker child of the real executable runs its task and never loads the
# business module; the same executable started normally does load it.
set -euo pipefail
exe=$1
marker_module=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/live-receiver"
cp "$marker_module" "$work/receiver.so"
mkdir "$work/bin"
printf '#!/bin/sh\nprintf "%%s" "$1" > "%s/opened"\n' "$work" > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export LIVE_TEST_MARKER_FILE="$work/loaded"

# Worker child: runs open_url, no business code, nothing on stderr, no box.
PATH="$work/bin:$PATH" "$work/live-receiver" --live-receiver-worker open_url "http://127.0.0.1:9/x" 2>"$work/err"
[ "$(cat "$work/opened")" = "http://127.0.0.1:9/x" ] || { echo "FAIL: opener not called"; exit 1; }
[ ! -e "$work/loaded" ] || { echo "FAIL: worker child loaded receiver"; exit 1; }
[ ! -s "$work/err" ] || { echo "FAIL: worker child wrote to stderr:"; cat "$work/err"; exit 1; }

# Control: a normal start loads the module (so the check above can fail).
QT_QPA_PLATFORM=offscreen "$work/live-receiver" 2>/dev/null
[ -e "$work/loaded" ] || { echo "FAIL: normal start did not load receiver"; exit 1; }
echo "ok"
