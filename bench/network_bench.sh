#!/usr/bin/env bash
# Click → visible change in the remote view over four emulated links, with
# what the viewer's stats and the link tell about rate, loss and freezes.
#
# A lab of three network namespaces of our own: lr-det (relay, detector,
# Xvfb, click_target), lr-view (the driver and headless Chromium on rd.html)
# and lr-link between them, where linkemu.py bridges the two veth pairs and
# adds delay, loss and a rate cap (this kernel has no netem). Addresses come
# from 198.18.0.0/15 and exist only inside the namespaces: nothing can leave
# the machine. Needs root.
#
#   bench/network_bench.sh [build-dir] [--quick] [--only=LINK[,LINK]]
#
# Links: loopback-equivalent and 40 ms RTT (30 clicks each); 40 ms RTT with a
# 2 Mbit/s and a 1 Mbit/s cap and moving content (3 minutes each, a click every
# ~2 s); 40 ms RTT
# with 2 % loss (1 minute, a click every ~2 s), with moving content and
# again on a still screen. --quick: 10 clicks, a 1-minute capped run.
# --only: some of the links (loopback, rtt40, rtt40_cap2M, rtt40_cap1M, rtt40_loss2,
# rtt40_loss2_still).
# Prints one JSON object per link, then a table; logs stay in the run's
# directory under /tmp/netbench/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=""
quick=0
only=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --only=*) only="${arg#--only=}" ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) build="$arg" ;;
  esac
done
build="$(cd "${build:-$here/../build}" && pwd)"
for exe in bin/live-receiver bin/live-relay bin/receiver.so bench/click_target; do
  [ -e "$build/$exe" ] || { echo "build first: $build/$exe missing" >&2; exit 1; }
done
linkemu=${LINKEMU:-/work/shared/tools/linkemu.py}
[ -r "$linkemu" ] || { echo "no link emulator at $linkemu" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the lab's network namespaces need root"
  exit 77
fi

NS_DET=lr-det NS_VIEW=lr-view NS_LINK=lr-link
DET_ADDR=198.18.0.1 VIEW_ADDR=198.18.0.2
out="/tmp/netbench/run-$(date +%Y%m%dT%H%M%S)"
mkdir -p "$out"
results="$out/results.jsonl"
: > "$results"
emu_pid=""

# shellcheck source=bench/link_lab.sh
. "$here/link_lab.sh"
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ -n "$emu_pid" ] && kill -TERM "$emu_pid" 2>/dev/null || true
  lab_down
  exit "$status"
}
lab_sweep || exit 1
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
lab_up

# One link: linkemu with its settings, a check of the RTT, then the clicks.
run_link() {
  local name="$1" emu_args="$2"; shift 2
  if [ -n "$only" ] && [[ ",$only," != *",$name,"* ]]; then return 0; fi
  echo "== $name (linkemu $emu_args)" >&2
  local log="$out/$name.linkemu.log"
  # shellcheck disable=SC2086
  ip netns exec "$NS_LINK" chrt -f 10 python3 "$linkemu" lnk-d lnk-v $emu_args --log "$log" \
    > "$out/$name.linkemu.totals" 2>&1 &
  emu_pid=$!
  local t0
  t0=$(date +%s%3N)
  sleep 0.5
  lab_ping 6 | tee -a "$out/$name.ping" >&2
  local status=0
  ip netns exec "$NS_VIEW" node "$here/click_to_change.mjs" --build "$build" --link "$name" \
    --det-ns "$NS_DET" --det-addr "$DET_ADDR" --linkemu-log "$log" --linkemu-t0 "$t0" \
    --logs "$out/$name" "$@" > "$out/$name.json" || status=$?
  kill -TERM "$emu_pid" 2>/dev/null || true
  wait "$emu_pid" 2>/dev/null || true
  emu_pid=""
  echo "   linkemu totals: $(cat "$out/$name.linkemu.totals")" >&2
  if [ "$status" = 0 ]; then
    cat "$out/$name.json" | tee -a "$results"
  else
    echo "   $name failed (status $status); logs in $out/$name" >&2
  fi
}

if [ "$quick" = 1 ]; then clicks=10 capped_s=60; else clicks=30 capped_s=180; fi
# The receivers draw on the X server, not Qt's offscreen platform.
unset QT_QPA_PLATFORM
run_link loopback "--delay-ms 0" --clicks "$clicks"
run_link rtt40 "--delay-ms 20" --clicks "$clicks"
run_link rtt40_cap2M "--delay-ms 20 --rate-kbit 2000" --seconds "$capped_s" --interval-ms 2000 --moving --cap-kbit 2000
# The link a text dialog must still read on: 1 Mbit/s, where the queue the
# sender lets build is most of what a click waits for.
run_link rtt40_cap1M "--delay-ms 20 --rate-kbit 1000" --seconds "$capped_s" --interval-ms 2000 --moving --cap-kbit 1000
# Loss freezes a picture only where pictures flow: with the moving content,
# and once more on a still screen, where a click's one changed frame must
# get through on its own.
run_link rtt40_loss2 "--delay-ms 20 --loss 0.02" --seconds 60 --interval-ms 2000 --moving
run_link rtt40_loss2_still "--delay-ms 20 --loss 0.02" --seconds 60 --interval-ms 2000
echo
if [ -s "$results" ]; then node "$here/click_to_change.mjs" --table "$results"; fi
echo "results: $results"
