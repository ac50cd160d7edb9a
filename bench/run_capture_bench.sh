#!/usr/bin/env bash
# Capture cost on X11 (a private 1920x1080 Xvfb) and on Wayland (the headless
# sway lab, tests/wayland/lab.sh): time from opening to the first frame, and
# CPU per frame of the detector's side and of the desktop's (see
# capture_cost.cpp). One JSON line per backend. Needs root for the lab.
# Usage: bench/run_capture_bench.sh <build dir> [frames] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
frames=${2:-300}
runs=${3:-3}
bench="$build/bench/capture_cost"

# X11: an Xvfb of our own, so its pid is known.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
read -r -t 10 display <&"$fd" || { echo "Xvfb did not start" >&2; exit 1; }
for _ in $(seq "$runs"); do
  env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE DISPLAY=":$display" "$bench" --frames "$frames" --desktop-pids "$xvfb"
done

# Wayland: the lab's compositor, portal backend, portal and PipeWire.
export WAYLAND_LAB_NAME=capture-bench
"$here/../tests/wayland/lab.sh" start >/dev/null
trap 'kill $xvfb 2>/dev/null || true; "$here/../tests/wayland/lab.sh" stop >/dev/null 2>&1 || true' EXIT
user=${WAYLAND_LAB_USER:-waylandlab}
pids=$(pgrep -d, -u "$user" -x 'sway|xdg-desktop-por|pipewire|wireplumber' || true)
for _ in $(seq "$runs"); do
  "$here/../tests/wayland/lab.sh" run -- "$bench" --frames "$frames" --desktop-pids "$pids"
done
