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
# 2 Mbit/s cap and moving content (3 minutes, a click every ~2 s); 40 ms RTT
# with 2 % loss (1 minute, a click every ~2 s), with moving content and
# again on a still screen. --quick: 10 clicks, a 1-minute capped run.
# --only: some of the links (loopback, rtt40, rtt40_cap2M, rtt40_loss2,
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

# Everything in our namespaces is ours: end it by its id, then drop them.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ -n "$emu_pid" ] && kill -TERM "$emu_pid" 2>/dev/null || true
  for ns in "$NS_VIEW" "$NS_DET" "$NS_LINK"; do
    if ip netns list | grep -qx "$ns\( (id: [0-9]*)\)\?"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
    fi
  done
  sleep 1
  for ns in "$NS_VIEW" "$NS_DET" "$NS_LINK"; do
    if ip netns list | grep -qx "$ns\( (id: [0-9]*)\)\?"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ns in "$NS_DET" "$NS_VIEW" "$NS_LINK"; do
  if ip netns list | grep -qx "$ns\( (id: [0-9]*)\)\?"; then
    if [ -n "$(ip netns pids "$ns")" ]; then
      echo "namespace $ns exists and has processes: another run?" >&2
      trap - EXIT; exit 1
    fi
    ip netns del "$ns"  # left over by a run that was killed hard
  fi
done

# Turns off checksum offload, TSO, GSO and GRO: frames bridged through an
# AF_PACKET socket lose the "checksum still to do" mark, and the far side
# would drop them as corrupt.
offload_off() {
  ip netns exec "$1" python3 - "$2" <<'EOF'
import ctypes, fcntl, socket, struct, sys
SIOCETHTOOL = 0x8946
for cmd in (0x17, 0x1f, 0x24, 0x2c):  # ETHTOOL_STXCSUM, _STSO, _SGSO, _SGRO
    data = ctypes.create_string_buffer(struct.pack('II', cmd, 0))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s.fileno(), SIOCETHTOOL, struct.pack('16sP', sys.argv[1].encode(), ctypes.addressof(data)))
EOF
}

ip netns add "$NS_DET"
ip netns add "$NS_VIEW"
ip netns add "$NS_LINK"
ip link add det0 netns "$NS_DET" type veth peer name lnk-d netns "$NS_LINK"
ip link add view0 netns "$NS_VIEW" type veth peer name lnk-v netns "$NS_LINK"
ip -n "$NS_DET" addr add "$DET_ADDR/24" dev det0
ip -n "$NS_VIEW" addr add "$VIEW_ADDR/24" dev view0
for pair in "$NS_DET det0" "$NS_VIEW view0" "$NS_LINK lnk-d" "$NS_LINK lnk-v"; do
  set -- $pair
  ip -n "$1" link set "$2" up
  offload_off "$1" "$2"
done
for ns in "$NS_DET" "$NS_VIEW" "$NS_LINK"; do ip -n "$ns" link set lo up; done

# ICMP echo from the viewer's side: the RTT the link really has.
ping_across() {
  ip netns exec "$NS_VIEW" python3 - "$DET_ADDR" <<'EOF'
import os, socket, statistics, struct, sys, time
def checksum(b):
    s = sum(struct.unpack(f'!{len(b) // 2}H', b))
    s = (s >> 16) + (s & 0xffff); s += s >> 16
    return ~s & 0xffff
ident, rtts = os.getpid() & 0xffff, []
with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as s:
    s.settimeout(1.0)
    for seq in range(6):
        body = struct.pack('!BBHHH', 8, 0, 0, ident, seq) + b'linkcheck' * 4
        packet = body[:2] + struct.pack('!H', checksum(body)) + body[4:]
        sent = time.monotonic()
        s.sendto(packet, (sys.argv[1], 0))
        while True:
            try:
                reply = s.recv(2048)
            except socket.timeout:
                break
            kind, _, _, rid, rseq = struct.unpack('!BBHHH', reply[20:28])
            if kind == 0 and rid == ident and rseq == seq:
                rtts.append((time.monotonic() - sent) * 1000)
                break
        time.sleep(0.1)
if rtts:
    print(f'ping {sys.argv[1]}: {len(rtts)}/6 answered, RTT min {min(rtts):.1f} ms, median {statistics.median(rtts):.1f} ms')
else:
    print(f'ping {sys.argv[1]}: no answer')
EOF
}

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
  ping_across | tee -a "$out/$name.ping" >&2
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
# Loss freezes a picture only where pictures flow: with the moving content,
# and once more on a still screen, where a click's one changed frame must
# get through on its own.
run_link rtt40_loss2 "--delay-ms 20 --loss 0.02" --seconds 60 --interval-ms 2000 --moving
run_link rtt40_loss2_still "--delay-ms 20 --loss 0.02" --seconds 60 --interval-ms 2000
echo
if [ -s "$results" ]; then node "$here/click_to_change.mjs" --table "$results"; fi
echo "results: $results"
