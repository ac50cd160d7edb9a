#!/usr/bin/env bash
# The real executable without its business module, on a real X server: the
# trace and the message reach stderr and the error box "直播接收端" appears;
# dismissing it ends the process normally.
set -euo pipefail
exe=$1
work=$(mktemp -d)
xvfb="" app=""
trap 'kill $xvfb 2>/dev/null || true; kill $app 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$exe" "$work/live-receiver"   # a directory with no receiver.so

# The server picks a free display number and writes it once it takes clients.
mkfifo "$work/display"
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp 9>"$work/display" >/dev/null 2>&1 &
xvfb=$!
read -r -t 20 number <"$work/display" || { echo "FAIL: Xvfb did not start"; exit 1; }
display=":$number"

env -u QT_QPA_PLATFORM DISPLAY="$display" HOME="$work" "$work/live-receiver" 2>"$work/stderr" &
app=$!

window=""
for _ in $(seq 300); do
  window=$(DISPLAY="$display" xdotool search --onlyvisible --name '^直播接收端$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "FAIL: no box titled 直播接收端"; cat "$work/stderr"; exit 1; }

grep -q 'Traceback' "$work/stderr" || { echo "FAIL: no trace on stderr"; cat "$work/stderr"; exit 1; }
grep -q 'live::ModuleError: 未找到 receiver（业务代码缺失），请重新下载完整安装包' "$work/stderr" \
  || { echo "FAIL: message missing on stderr"; cat "$work/stderr"; exit 1; }

# No window manager runs here: give the box the focus directly, then press Return.
DISPLAY="$display" xdotool windowfocus --sync "$window" key Return
for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
if kill -0 $app 2>/dev/null; then echo "FAIL: process still running after the box was dismissed"; exit 1; fi
rc=0
wait $app || rc=$?
[ "$rc" -eq 0 ] || { echo "FAIL: exit code $rc"; cat "$work/stderr"; exit 1; }
echo "ok: box shown, trace written, clean exit"
