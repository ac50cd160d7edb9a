#!/usr/bin/env bash
# Screen pipeline benchmark: our grab -> convert/scale -> libx264 against
# ffmpeg and GStreamer doing the same on the same 1920x1080 Xvfb screen with
# moving content; then the CPU of our video loop, and of a whole session
# streaming to a viewer over loopback, on a 1920x1080 screen that does not
# change. Usage: bench/run_pipeline_bench.sh [build-dir] [frames] [still-seconds]
set -euo pipefail
build=${1:-build}
frames=${2:-300}
still_seconds=${3:-20}
bench="$build/bench/pipeline_bench"
[ -x "$bench" ] || { echo "build first: $bench missing" >&2; exit 1; }

display=:$((400 + RANDOM % 400))
still_display=:$((800 + RANDOM % 100))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
Xvfb "$still_display" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
still_xvfb=$!
src=""
trap 'kill $src $xvfb $still_xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
gst-launch-1.0 -q videotestsrc pattern=smpte is-live=true ! \
  video/x-raw,width=1920,height=1080,framerate=30/1 ! timeoverlay font-desc="Sans 60" ! \
  videoconvert ! ximagesink >/dev/null 2>&1 &
src=$!
sleep 2

cpu_per_frame() {  # command... -> CPU milliseconds per frame of its whole process
  local out
  out=$(mktemp)
  /usr/bin/time -o "$out" -f "%U %S" "$@" >/dev/null 2>&1
  awk -v n="$frames" '{ printf "%.2f", ($1 + $2) * 1000 / n }' "$out"
  rm -f "$out"
}

echo "== per stage (Google Benchmark)"
"$bench" --benchmark_min_time=1 2>/dev/null | grep -E '^BM_|Benchmark'
echo "== our pipeline, $frames frames paced at 30 fps"
ours_json=$("$bench" --pipeline "$frames")
echo "$ours_json"
echo "== the same on one core"
taskset -c 0 "$bench" --pipeline "$frames"
ours=$(cpu_per_frame "$bench" --pipeline "$frames")
ffmpeg_cpu=$(cpu_per_frame ffmpeg -nostdin -loglevel error -f x11grab -framerate 30 -video_size 1920x1080 -i "$DISPLAY" \
  -frames:v "$frames" -vf scale=1280:-2 -c:v libx264 -preset ultrafast -tune zerolatency -f null -)
gst_cpu=$(cpu_per_frame gst-launch-1.0 -q ximagesrc use-damage=0 num-buffers="$frames" ! video/x-raw,framerate=30/1 ! \
  videoconvert ! videoscale ! video/x-raw,width=1280,height=720 ! x264enc speed-preset=ultrafast tune=zerolatency ! fakesink)
echo "== whole-process CPU per frame (ms): ours $ours, ffmpeg $ffmpeg_cpu, gstreamer $gst_cpu"
awk -v o="$ours" -v f="$ffmpeg_cpu" -v g="$gst_cpu" \
  'BEGIN { printf "ratio ours/ffmpeg %.2f (target <= 0.6), ours/gstreamer %.2f\n", o / f, o / g }'
echo "== a still 1920x1080 screen, ${still_seconds} s of the video loop (target <= 2 % of a core)"
for _ in $(seq 50); do DISPLAY=$still_display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=$still_display "$bench" --still "$still_seconds"
echo "== the same screen through a whole session to a viewer (the detector process)"
DISPLAY=$still_display "$bench" --still-session "$still_seconds" 2>/dev/null
