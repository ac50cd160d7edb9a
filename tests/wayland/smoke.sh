#!/usr/bin/env bash
# Proves the headless Wayland lab (tests/wayland/lab.sh) on this machine: the
# lab's own behaviour (a second start finds the running lab, a component that
# dies takes the lab down with a record of why and the next start builds a
# fresh one, stop leaves no process and may be repeated), then smoke.py inside
# the lab (portal capture through pipewiresrc, damage-only frames, virtual
# pointer and keyboard). Prints figures (lab start time, first frame, CPU per
# frame); asserts none of them.
#
#   tests/wayland/smoke.sh            as root; status 77 when the lab cannot start here
#   WAYLAND_LAB_SIZE=1280x720 tests/wayland/smoke.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WAYLAND_LAB_NAME=${WAYLAND_LAB_NAME:-smoke}
lab=$here/lab.sh
base=/run/wayland-lab/$WAYLAND_LAB_NAME

passed=0 failed=0
# Live (not zombie) processes of session $1.
session_procs() { ps -e -o pid=,sid=,stat= | awk -v s="$1" '$2 == s && $3 !~ /^Z/ { print $1 }'; }
export -f session_procs
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "PASS $what"; passed=$((passed + 1))
  else echo "FAIL $what"; failed=$((failed + 1)); fi
}
await_down() { # waits until the lab notices a dead component
  local deadline=$((SECONDS + 20))
  while "$lab" status >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# The lab user runs the Python side: give it copies it can read whatever the
# permissions of this work tree.
tmp=$(mktemp -d)
chmod 0755 "$tmp"
cp "$here/smoke.py" "$here/wl_input.py" "$tmp/"
chmod 0644 "$tmp"/*.py
trap '"$lab" stop >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT

"$lab" stop
t0=$EPOCHREALTIME
rc=0; "$lab" start >"$tmp/env" || rc=$?
((rc == 0)) || exit "$rc"
start_ms=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
echo "INFO lab start $start_ms ms until the portal answers ($(grep STARTUP_MS "$tmp/env" | cut -d= -f2) ms inside the session); $(grep -h 'ready at' "$base/session.log" | sed 's/wayland-lab: //' | paste -sd, -)"
first_session=$(cat "$base/session.pid")

check "a second start finds the running lab" \
  bash -c '"$1" start >/dev/null && [ "$(cat "$2/session.pid")" = "$3" ]' _ "$lab" "$base" "$first_session"
check "run executes as the lab user with the lab's display and bus" \
  bash -c '"$1" run -- sh -c '\''[ "$(id -un)" = "$WAYLAND_LAB_USER" ] && [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && [ "$(stat -c %a "$XDG_RUNTIME_DIR")" = 700 ] && dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null'\''' _ "$lab"

# A component that dies: the lab goes down, says which, and starts afresh.
kill -TERM "$(cat "$base/state/wireplumber.pid")"
check "a dead component takes the lab down" await_down
check "status names the component that died" \
  bash -c '"$1" status | grep -q "wireplumber exited"' _ "$lab"
check "the next start builds a fresh lab" \
  bash -c '"$1" start >/dev/null && [ "$(cat "$2/session.pid")" != "$3" ]' _ "$lab" "$base" "$first_session"
check "nothing of the crashed lab's session is left" \
  bash -c '[ -z "$(session_procs "$1")" ]' _ "$first_session"

rc=0; "$lab" run -- /usr/bin/python3 "$tmp/smoke.py" || rc=$?
if ((rc == 0)); then passed=$((passed + 1)); else echo "FAIL smoke.py (status $rc)"; failed=$((failed + 1)); fi

session=$(cat "$base/session.pid")
check "stop ends every process of the lab" bash -c '"$1" stop && [ -z "$(session_procs "$2")" ]' _ "$lab" "$session"
check "a second stop is harmless" "$lab" stop
check "stop removes the runtime directory" test ! -e "$base/runtime"

echo "$passed passed, $failed failed"
((failed == 0))
