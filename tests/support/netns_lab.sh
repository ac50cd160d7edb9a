#!/usr/bin/env bash
# A network of three namespaces for outage tests: a client side and a relay
# side joined through a link namespace that routes between them, with
# addresses from 198.18.0.0/15 that exist only inside them. Two kinds of
# outage:
#   cut     the link namespace drops every packet silently (blackhole routes:
#           no ICMP reaches either end, no interface goes down), as when the
#           Wi-Fi's uplink drops or the laptop at the other end sleeps;
#   unplug  the client's own interface goes down and with it every route it
#           had, as when the laptop's Wi-Fi disconnects: its connects fail at
#           once (network unreachable), its held connections hear nothing.
# restore undoes either.
#
#   <NAME>-a     client   198.18.1.2/24 on "a0", default route via the link
#   <NAME>-link  router   198.18.1.1 on "la", 198.18.2.1 on "lr", forwarding
#   <NAME>-r     relay    198.18.2.2/24 on "r0", default route via the link
#
# Usage:
#   netns_lab.sh up NAME       make the lab (a stale one of that name goes first)
#   netns_lab.sh cut NAME      silent outage between a and r
#   netns_lab.sh unplug NAME   the client's interface down, no route left
#   netns_lab.sh restore NAME  the link carries packets again, the client's
#                              interface and route are back
#   netns_lab.sh exec NAME a|link|r COMMAND [ARGS...]
#                              run a command in one of its namespaces (a
#                              browser on the client side, a detector and
#                              the relay on the relay side, ...)
#   netns_lab.sh down NAME     end every process in the lab, remove it
#   netns_lab.sh sweep         remove labs whose maker (the PID in NAME) is gone
#
# NAME is "lrlab-<PID of the process that owns it>-<word>": sweep removes
# the labs of runs that were killed before they could remove their own.
#
# Both ends retransmit SYNs as Debian 12's kernel (6.1) does, 1, 2, 4 s
# apart: later kernels retry linearly at first (tcp_syn_linear_timeouts),
# which would hide a client that leaves its connect to the kernel's back-off.
#
# Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN); exits 77 where no
# namespace can be made.
set -euo pipefail

CLIENT_ADDR=198.18.1.2
LINK_CLIENT_ADDR=198.18.1.1
LINK_RELAY_ADDR=198.18.2.1
RELAY_ADDR=198.18.2.2

namespaces() { echo "$1-a $1-link $1-r"; }

exists() { ip netns list | awk '{print $1}' | grep -qx "$1"; }

check_name() {
  [[ "$1" =~ ^lrlab-[0-9]+-[a-z0-9]+$ ]] || { echo "netns_lab.sh: bad lab name '$1'" >&2; exit 2; }
}

remove() {
  local ns pid
  for ns in $(namespaces "$1"); do
    exists "$ns" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for ns in $(namespaces "$1"); do
    exists "$ns" || continue
    ip netns del "$ns" 2>/dev/null || true
  done
}

sysctl_in() {  # namespace key value; a key this kernel lacks is skipped
  local file="/proc/sys/${2//.//}"
  ip netns exec "$1" sh -c "[ ! -e '$file' ] || echo '$3' > '$file'"
}

up() {
  local name=$1 a="$1-a" link="$1-link" r="$1-r" ns
  remove "$name"
  if ! ip netns add "$a" 2>/dev/null; then
    echo "SKIP: cannot make network namespaces here (needs root)"
    exit 77
  fi
  ip netns add "$link"
  ip netns add "$r"
  ip link add a0 netns "$a" type veth peer name la netns "$link"
  ip link add r0 netns "$r" type veth peer name lr netns "$link"
  ip -n "$a" addr add "$CLIENT_ADDR/24" dev a0
  ip -n "$link" addr add "$LINK_CLIENT_ADDR/24" dev la
  ip -n "$link" addr add "$LINK_RELAY_ADDR/24" dev lr
  ip -n "$r" addr add "$RELAY_ADDR/24" dev r0
  for ns in "$a" "$link" "$r"; do
    ip -n "$ns" link set lo up
    sysctl_in "$ns" net.ipv6.conf.all.disable_ipv6 1
    sysctl_in "$ns" net.ipv4.tcp_syn_linear_timeouts 0
  done
  ip -n "$a" link set a0 up
  ip -n "$link" link set la up
  ip -n "$link" link set lr up
  ip -n "$r" link set r0 up
  ip -n "$a" route add default via "$LINK_CLIENT_ADDR"
  ip -n "$r" route add default via "$LINK_RELAY_ADDR"
  sysctl_in "$link" net.ipv4.ip_forward 1
  # A connect to a closed port on the relay side: its refusal proves the
  # route both ways, and each end has learnt its router's address by then.
  local said
  said=$(ip netns exec "$a" timeout 5 bash -c "exec 3<>/dev/tcp/$RELAY_ADDR/9" 2>&1 || true)
  if [[ "$said" != *refused* ]]; then
    echo "netns_lab.sh: the lab $name does not route: $said" >&2
    remove "$name"
    exit 1
  fi
}

cut() {
  # Host routes in the link namespace win over its connected /24s; a
  # blackhole drops without a word (unlike "unreachable" or "prohibit").
  ip -n "$1-link" route replace blackhole "$RELAY_ADDR/32"
  ip -n "$1-link" route replace blackhole "$CLIENT_ADDR/32"
}

unplug() {
  ip -n "$1-a" link set a0 down
}

restore() {
  ip -n "$1-link" route del blackhole "$RELAY_ADDR/32" 2>/dev/null || true
  ip -n "$1-link" route del blackhole "$CLIENT_ADDR/32" 2>/dev/null || true
  ip -n "$1-a" link set a0 up
  # A device that went down took its routes along.
  ip -n "$1-a" route replace default via "$LINK_CLIENT_ADDR"
}

sweep() {
  local ns name pid
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^lrlab-[0-9]+-[a-z0-9]+-(a|link|r)$' || true); do
    name=${ns%-*}
    pid=${name#lrlab-}
    pid=${pid%%-*}
    [ -d "/proc/$pid" ] || remove "$name"
  done
}

case "${1:-}" in
  up|cut|unplug|restore|down)
    [ $# -eq 2 ] || { echo "usage: $0 up|cut|unplug|restore|down NAME" >&2; exit 2; }
    check_name "$2"
    case "$1" in
      up) up "$2" ;;
      cut) cut "$2" ;;
      unplug) unplug "$2" ;;
      restore) restore "$2" ;;
      down) remove "$2" ;;
    esac
    ;;
  exec)
    [ $# -ge 4 ] || { echo "usage: $0 exec NAME a|link|r COMMAND [ARGS...]" >&2; exit 2; }
    check_name "$2"
    [[ "$3" =~ ^(a|link|r)$ ]] || { echo "netns_lab.sh: no side '$3' (a, link or r)" >&2; exit 2; }
    ns="$2-$3"
    shift 3
    exec ip netns exec "$ns" "$@"
    ;;
  sweep) sweep ;;
  *) echo "usage: $0 up|cut|unplug|restore|down NAME | exec NAME SIDE COMMAND... | sweep" >&2; exit 2 ;;
esac
