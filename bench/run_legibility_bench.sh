#!/usr/bin/env bash
# How legible small Chinese text is in the remote view, and how soon after
# it appears: a dialog of known text (bench/text_dialog: 12–14 px, a red
# warning, a verification code) shows on the detector's private 1920x1080
# Xvfb; headless Chromium on rd.html grabs the decoded picture 0.25, 0.5, 1,
# 2 and 4 s later; each grab is scored against the screen itself (tesseract
# chi_sim character accuracy, SSIM and PSNR of luma on the dialog's crop).
# Every quality (smooth, balance, clear), on a still screen and a busy one,
# over two links:
#
#   loopback   everything in a network namespace that has only loopback;
#   cap1M      a lab of three namespaces of our own (lg-det: relay, detector,
#              Xvfb, the dialog; lg-view: Chromium; lg-link between them,
#              where /work/shared/tools/linkemu.py adds 20 ms each way and a
#              1 Mbit/s cap), with 198.18.0.0/15 addresses that exist only
#              inside them. Needs root; removed on exit, also on failure.
#
#   bench/run_legibility_bench.sh [build-dir] [--runs=N] [--only=loopback|cap1M]
#
# --runs: passes over every row (2 by default; the table shows each cell's
# range).
# Without root only loopback runs (in a user namespace where the kernel
# allows one). Prints one table; JSON lines, every grab, crop and OCR text
# stay under /tmp/legibility/run-<time>/ (/tmp/legibility-<uid>/ for another
# user). About 2.5 minutes a run, 5 minutes in all.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=""
only=""
runs=2
for arg in "$@"; do
  case "$arg" in
    --only=*) only="${arg#--only=}" ;;
    --runs=*) runs="${arg#--runs=}" ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) build="$arg" ;;
  esac
done
build="$(cd "${build:-$here/../build}" && pwd)"
for exe in bin/live-receiver bin/live-relay bin/receiver.so bench/text_dialog; do
  [ -e "$build/$exe" ] || { echo "build first: $build/$exe missing" >&2; exit 1; }
done
for tool in tesseract ffmpeg Xvfb turnserver chromium node; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run ./scripts/setup" >&2; exit 1; }
done
tesseract --list-langs 2>/dev/null | grep -qx chi_sim || { echo "tesseract has no chi_sim: run ./scripts/setup" >&2; exit 1; }
linkemu=${LINKEMU:-/work/shared/tools/linkemu.py}

# Each user's runs apart: a directory another user made is not ours to write.
base=/tmp/legibility; [ "$(id -u)" = 0 ] || base="/tmp/legibility-$(id -u)"
out="$base/run-$(date +%Y%m%dT%H%M%S)"
mkdir -p "$out"
results="$out/results.jsonl"
: > "$results"
# The receivers and the dialog draw on the X server, not Qt's offscreen platform.
unset QT_QPA_PLATFORM
wanted() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }

NS_DET=lg-det NS_VIEW=lg-view NS_LINK=lg-link
DET_ADDR=198.18.0.1 VIEW_ADDR=198.18.0.2
emu_pid=""
lab=0
# shellcheck source=bench/link_lab.sh
. "$here/link_lab.sh"
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ "$lab" = 1 ]; then
    if [ -n "$emu_pid" ]; then kill -TERM "$emu_pid" 2>/dev/null || true; fi
    lab_down
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- loopback ---------------------------------------------------------------
if wanted loopback; then
  for run in $(seq 1 "$runs"); do
    echo "== loopback, run $run" >&2
    run_loopback=(node "$here/legibility.mjs" --build "$build" --link loopback --run "$run" --logs "$out/loopback-$run")
    status=0
    if [ "$(id -u)" = 0 ]; then
      "$here/../tests/browser/in_loopback_netns.sh" "${run_loopback[@]}" > "$out/loopback-$run.jsonl" || status=$?
    elif unshare --user --map-root-user --net true 2>/dev/null; then
      unshare --user --map-root-user --net -- bash -c 'ip link set lo up && exec "$@"' loopback "${run_loopback[@]}" \
        > "$out/loopback-$run.jsonl" || status=$?
    else
      echo "SKIP loopback: no network namespace can be made here (needs root or user namespaces)" >&2
      break
    fi
    if [ "$status" = 0 ]; then cat "$out/loopback-$run.jsonl" >> "$results"
    else echo "   loopback failed (status $status); logs in $out/loopback-$run" >&2; fi
  done
fi

# ---- 1 Mbit/s, 40 ms RTT ----------------------------------------------------
if wanted cap1M; then
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP cap1M: the lab's network namespaces need root; only loopback was measured" >&2
  elif [ ! -r "$linkemu" ]; then
    echo "SKIP cap1M: no link emulator at $linkemu" >&2
  else
    echo "== cap1M: linkemu --delay-ms 20 --rate-kbit 1000" >&2
    lab_sweep || exit 1
    lab=1
    lab_up

    log="$out/cap1M.linkemu.log"
    ip netns exec "$NS_LINK" chrt -f 10 python3 "$linkemu" lnk-d lnk-v --delay-ms 20 --rate-kbit 1000 --log "$log" \
      > "$out/cap1M.linkemu.totals" 2>&1 &
    emu_pid=$!
    t0=$(date +%s%3N)
    sleep 0.5
    lab_ping 4 | sed 's/^/   /' | tee "$out/cap1M.ping" >&2
    for run in $(seq 1 "$runs"); do
      echo "== cap1M, run $run" >&2
      status=0
      ip netns exec "$NS_VIEW" node "$here/legibility.mjs" --build "$build" --link cap1M --run "$run" \
        --det-ns "$NS_DET" --det-addr "$DET_ADDR" --linkemu-log "$log" --linkemu-t0 "$t0" \
        --logs "$out/cap1M-$run" > "$out/cap1M-$run.jsonl" || status=$?
      if [ "$status" = 0 ]; then cat "$out/cap1M-$run.jsonl" >> "$results"
      else echo "   cap1M failed (status $status); logs in $out/cap1M-$run" >&2; fi
    done
    kill -TERM "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
    emu_pid=""
    echo "   linkemu totals: $(cat "$out/cap1M.linkemu.totals")" >&2
  fi
fi

echo
if [ -s "$results" ]; then node "$here/legibility.mjs" --table "$results"; fi
echo "results: $results"
