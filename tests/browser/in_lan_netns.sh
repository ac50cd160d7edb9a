#!/usr/bin/env bash
# Runs a command in a network namespace of its own with loopback and one
# private address, 10.77.0.1 on a veth pair whose other end stays in the
# same namespace and has no address: packets to it are delivered inside the
# namespace, and there is no way out of it. Chromium gathers no ICE
# candidates where loopback is the only interface, so two Chromium peers
# (the viewer page and a test's stand-in for the detector) need an address
# like this one to reach each other.
# Exits 77 (skipped) where no namespace can be made.
# Usage: in_lan_netns.sh <command> [args...]
set -euo pipefail
if ! unshare --net true 2>/dev/null; then
  echo "SKIP: cannot make a network namespace here (needs root or user namespaces)"
  exit 77
fi
exec unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip link add lan0 type veth peer name lan1
  ip addr add 10.77.0.1/24 dev lan0
  ip link set lan0 up
  ip link set lan1 up
  ip route add default via 10.77.0.2 dev lan0
  export LIVE_LOOPBACK_NETNS=1
  exec "$@"
' in_lan_netns "$@"
