#!/usr/bin/env bash
# Runs a test program on a private X server with a window manager (openbox),
# so that what the bubble asks of a real window manager can be checked.
# Usage: run_with_window_manager.sh <program> [gtest arguments...]
set -euo pipefail
for tool in xvfb-run openbox xprop; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
done
if [ "${1:-}" != "--inside" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$0" --inside "$@"
fi
shift
scratch="$(mktemp -d /tmp/wm-XXXXXX)"
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" LIVE_TEST_X11=1
openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null; rm -rf "$scratch"' EXIT
# Up once it has claimed the screen (EWMH's check window on the root).
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.05
done
"$@"
