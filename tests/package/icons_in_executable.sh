#!/usr/bin/env bash
# The icon resources are linked into the real executable: a copy of it with
# a probe module beside it (as receiver.so) loads every :/icons path from
# inside its own process and reports what it got.
# Usage: icons_in_executable.sh <live-receiver> <probe receiver.so>
set -euo pipefail
exe=$1
probe=$2
work=$(mktemp -d /tmp/icons-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/live-receiver"
cp "$probe" "$work/receiver.so"
mkdir -m 700 "$work/home"

env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen HOME="$work/home" XDG_RUNTIME_DIR="$work/home" \
  LIVE_RECEIVER_CONFIG="$work/config.json" LIVE_TEST_ICON_REPORT="$work/report" \
  "$work/live-receiver" 2>"$work/err" || { echo "FAIL: the executable exited with $?"; cat "$work/err"; exit 1; }
[ -s "$work/report" ] || { echo "FAIL: the probe module wrote no report"; cat "$work/err"; exit 1; }

expected=""
for name in live-receiver live-receiver-alert live-receiver-remote live-receiver-detector live-receiver-detector-watched; do
  for size in 16 32 64 128; do
    expected+=":/icons/$name-$size.png file=yes icon=ok image=${size}x${size}"$'\n'
  done
done
expected+=":/icons/live-receiver-48.png file=no image=0x0"
if [ "$(cat "$work/report")" != "$expected" ]; then
  echo "FAIL: icon resources in the executable's process differ from what is expected:"
  diff <(printf '%s' "$expected") "$work/report" || true
  exit 1
fi
echo "ok: $(($(wc -l < "$work/report") - 1)) icon resources load inside live-receiver, an absent one does not"
