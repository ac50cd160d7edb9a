#!/usr/bin/env bash
# Runs the end-to-end alert road in a network namespace that has only the
# loopback interface (nothing can leave the machine, and the relay's fixed
# port is free there), on a private X server.
# Usage: run_alert_road.sh <build dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
if [ ! -d "$here/../browser/node_modules/playwright-core" ]; then
  echo "SKIP: playwright-core is not installed (scripts/setup installs it)"; exit 77
fi
if ! unshare --net true 2>/dev/null; then
  echo "SKIP: cannot make a loopback-only network namespace here (needs root or user namespaces)"; exit 77
fi
# The receivers must draw on the X server (the suite runs Qt offscreen).
unset QT_QPA_PLATFORM
exec unshare --net -- bash -c '
  ip link set lo up
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" node "$0/alert_road.mjs" "$1"
' "$here" "$build"
