#!/usr/bin/env bash
# Every row of the machine's own time, in one run, each beside its target and
# a reference measured in the same run: the road to a picture (relay, detector,
# anchor, Chromium and Firefox ESR), the hand-over start, alert → bubble, the
# detector's CPU on a still screen, and the screen pipeline against ffmpeg.
# Runs in a network namespace with only loopback, on a private 1920x1080 Xvfb.
# Usage: bench/run_time_bench.sh [build-dir] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
runs=${2:-5}
for exe in bin/live-receiver bin/live-relay bench/screen_clock bench/alert_to_bubble bench/pipeline_bench; do
  [ -x "$build/$exe" ] || { echo "build first: $build/$exe missing" >&2; exit 1; }
done
# The receivers draw on the X server, not Qt's offscreen platform.
unset QT_QPA_PLATFORM
exec "$here/../tests/browser/in_loopback_netns.sh" xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  bash -c '
    set -euo pipefail
    here="$1"; build="$2"; runs="$3"
    echo "== road to a picture (${runs} runs a row)"
    node "$here/time_to_picture.mjs" "$build" "$runs"
    echo "== alert published on the relay → bubble mapped"
    "$build/bench/alert_to_bubble" "$build/bin/live-relay" "$build/bin/live-receiver" 20
    echo "== detector on a still screen, and the screen pipeline against ffmpeg"
    "$here/run_pipeline_bench.sh" "$build" 300 20
  ' run_time_bench "$here" "$build" "$runs"
