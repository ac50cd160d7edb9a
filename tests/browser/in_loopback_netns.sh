#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only the
# loopback interface: nothing a browser or a session does can leave the
# machine. Firefox finds its default interface by asking the routing table
# for the way to 8.8.8.8 and 2001:4860:4860::8888 (a connect() on a UDP
# socket, which sends nothing); without an answer it gathers no candidates
# at all, so both get a host route through lo. The IPv4 route names its
# source address: without it Firefox reads 0.0.0.0 and skips IPv4.
# Exits 77 (skipped) where no namespace can be made.
# Usage: in_loopback_netns.sh <command> [args...]
set -euo pipefail
if ! unshare --net true 2>/dev/null; then
  echo "SKIP: cannot make a loopback-only network namespace here (needs root or user namespaces)"
  exit 77
fi
exec unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip route add 8.8.8.8/32 dev lo src 127.0.0.1
  ip -6 route add 2001:4860:4860::8888/128 dev lo 2>/dev/null || true
  export LIVE_LOOPBACK_NETNS=1
  exec "$@"
' in_loopback_netns "$@"
