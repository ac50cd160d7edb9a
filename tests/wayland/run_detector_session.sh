#!/usr/bin/env bash
# A detector on the headless sway desktop streaming to chromium, in a network
# namespace with only loopback (see detector_session.mjs).
# Usage: run_detector_session.sh <build dir>
# Exits 77 (skipped), saying why, where the lab or the namespace cannot be had.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
if [ ! -d "$here/../browser/node_modules/playwright-core" ]; then
  echo "SKIP: playwright-core is not installed (scripts/setup installs it)"; exit 77
fi
exec "$here/../browser/in_loopback_netns.sh" bash -c '
  lab=$0 here=$1 build=$2
  export WAYLAND_LAB_NAME=detector
  "$lab" start >/dev/null || exit $?
  trap "\"\$lab\" stop >/dev/null 2>&1 || true" EXIT
  status=0
  node "$here/detector_session.mjs" "$build" "$lab" || status=$?
  exit $status
' "$here/lab.sh" "$here" "$build"
