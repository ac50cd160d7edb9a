# The benchmarks' emulated link, sourced by network_bench.sh and
# run_legibility_bench.sh: three network namespaces of their own, the
# detector's ($NS_DET, det0 at $DET_ADDR), the viewer's ($NS_VIEW, view0 at
# $VIEW_ADDR) and the link between them ($NS_LINK, lnk-d and lnk-v, which
# linkemu.py bridges), with 198.18.0.0/15 addresses that exist only inside
# them. Needs root. The caller sets the five variables before it calls.

lab_exists() { ip netns list | grep -qx "$1\( (id: [0-9]*)\)\?"; }

# Drops namespaces that a run killed hard left behind; fails when one still
# has processes (another run).
lab_sweep() {
  local ns
  for ns in "$NS_DET" "$NS_VIEW" "$NS_LINK"; do
    lab_exists "$ns" || continue
    if [ -n "$(ip netns pids "$ns")" ]; then
      echo "namespace $ns exists and has processes: another run?" >&2
      return 1
    fi
    ip netns del "$ns"
  done
}

# Turns off checksum offload, TSO, GSO and GRO: frames bridged through an
# AF_PACKET socket lose the "checksum still to do" mark, and the far side
# would drop them as corrupt.
lab_offload_off() {
  ip netns exec "$1" python3 - "$2" <<'PY'
import ctypes, fcntl, socket, struct, sys
SIOCETHTOOL = 0x8946
for cmd in (0x17, 0x1f, 0x24, 0x2c):  # ETHTOOL_STXCSUM, _STSO, _SGSO, _SGRO
    data = ctypes.create_string_buffer(struct.pack('II', cmd, 0))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s.fileno(), SIOCETHTOOL, struct.pack('16sP', sys.argv[1].encode(), ctypes.addressof(data)))
PY
}

lab_up() {
  ip netns add "$NS_DET"
  ip netns add "$NS_VIEW"
  ip netns add "$NS_LINK"
  ip link add det0 netns "$NS_DET" type veth peer name lnk-d netns "$NS_LINK"
  ip link add view0 netns "$NS_VIEW" type veth peer name lnk-v netns "$NS_LINK"
  ip -n "$NS_DET" addr add "$DET_ADDR/24" dev det0
  ip -n "$NS_VIEW" addr add "$VIEW_ADDR/24" dev view0
  local pair
  for pair in "$NS_DET:det0" "$NS_VIEW:view0" "$NS_LINK:lnk-d" "$NS_LINK:lnk-v"; do
    ip -n "${pair%%:*}" link set "${pair#*:}" up
    lab_offload_off "${pair%%:*}" "${pair#*:}"
  done
  local ns
  for ns in "$NS_DET" "$NS_VIEW" "$NS_LINK"; do ip -n "$ns" link set lo up; done
}

# Everything in our namespaces is ours: end it by its id, then drop them.
lab_down() {
  local ns pid
  for ns in "$NS_VIEW" "$NS_DET" "$NS_LINK"; do
    lab_exists "$ns" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
  done
  sleep 1
  for ns in "$NS_VIEW" "$NS_DET" "$NS_LINK"; do
    lab_exists "$ns" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

# ICMP echo from the viewer's side, $1 of them: the RTT the link really has.
lab_ping() {
  ip netns exec "$NS_VIEW" python3 - "$DET_ADDR" "${1:-6}" <<'PY'
import os, socket, statistics, struct, sys, time
def checksum(b):
    s = sum(struct.unpack(f'!{len(b) // 2}H', b))
    s = (s >> 16) + (s & 0xffff); s += s >> 16
    return ~s & 0xffff
count = int(sys.argv[2])
ident, rtts = os.getpid() & 0xffff, []
with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as s:
    s.settimeout(1.0)
    for seq in range(count):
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
    print(f'ping {sys.argv[1]}: {len(rtts)}/{count} answered, RTT min {min(rtts):.1f} ms, median {statistics.median(rtts):.1f} ms')
else:
    print(f'ping {sys.argv[1]}: no answer')
PY
}
