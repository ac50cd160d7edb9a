#!/usr/bin/env bash
# Runs a command on the client side ("a") of an outage lab of its own
# (tests/support/netns_lab.sh), with the lab's name and the script's path in
# LIVE_NETNS_LAB and LIVE_NETNS_LAB_SCRIPT, so that the command can start
# the relay and the detector on the relay side and cut the link between.
# The lab goes when the command ends, however it ends; labs of runs that
# were killed before they could remove theirs go first.
# Exits 77 (skipped) without root or where no namespace can be made; else
# with the command's status.
# Usage: in_outage_lab.sh WORD COMMAND [ARGS...]   (WORD: a-z and 0-9)
set -euo pipefail
lab="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/netns_lab.sh"
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the outage lab needs root (network namespaces)"
  exit 77
fi
word=$1
shift
name="lrlab-$$-$word"
bash "$lab" sweep
status=0
bash "$lab" up "$name" || status=$?
[ "$status" = 0 ] || exit "$status"
trap 'bash "$lab" down "$name"' EXIT
export LIVE_NETNS_LAB="$name" LIVE_NETNS_LAB_SCRIPT="$lab"
# In the background, so that a signal to this script ends the command and
# removes the lab at once instead of after the command.
bash "$lab" exec "$name" a "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null || true; exit 143' TERM INT HUP
status=0
wait "$child" || status=$?
exit "$status"
