#!/usr/bin/env bash
# A headless Wayland desktop for tests: sway (headless backend, pixman
# renderer, one output HEADLESS-1 with a solid background), PipeWire,
# WirePlumber, the wlroots portal backend built by scripts/setup-wayland-lab
# and xdg-desktop-portal, all on one private session bus.
#
#   lab.sh start            start the lab (or find it running); prints its environment
#   lab.sh stop             tear it down; no process of it is left
#   lab.sh status           0 when running and every component is alive
#   lab.sh env              prints the environment of the running lab (KEY=value lines)
#   lab.sh run -- CMD...    runs CMD as the lab user inside the lab; when the lab
#                           is not running, in a lab of its own for CMD's lifetime
#
# Run as root. sway refuses to run as root, so the lab runs as an ordinary
# user created for it (WAYLAND_LAB_USER, default "waylandlab"), with a
# private 0700 XDG_RUNTIME_DIR under /run/wayland-lab/NAME.
#
# Settings (environment): WAYLAND_LAB_NAME (default "default": labs with other
# names run side by side), WAYLAND_LAB_SIZE (default 1920x1080),
# WAYLAND_LAB_BG (default #ff0000, the background colour a capture sees),
# WAYLAND_LAB_TIMEOUT (seconds to wait for each component, default 20),
# WAYLAND_LAB_PORTAL_LOG (the portal backend's log level: INFO, DEBUG, TRACE).
#
# Exit status 77: the lab cannot start on this machine (not root, packages or
# the rebuilt portal backend missing, no way to make the user); the message
# says why. Any other failure to start is an error (status 1) and prints the
# log of the component that failed.
#
# `run` passes the lab's variables (WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
# DBUS_SESSION_BUS_ADDRESS, SWAYSOCK, XDG_CURRENT_DESKTOP, HOME...) plus the
# caller's LANG, LC_*, *SAN_OPTIONS, GST_*, QT_*, LIVE_* and G_MESSAGES_DEBUG;
# others go through `env NAME=value CMD`. The command runs as the lab user, so
# it must be readable by that user and write only where that user may (its
# HOME, /tmp).
#
# A component that dies takes the whole lab down: its session records which one
# (`status` prints it) and the next `start` builds a fresh lab.
set -euo pipefail

PREFIX=/opt/wayland-lab
LAB_USER=${WAYLAND_LAB_USER:-waylandlab}
NAME=${WAYLAND_LAB_NAME:-default}
SIZE=${WAYLAND_LAB_SIZE:-1920x1080}
BG=${WAYLAND_LAB_BG:-#ff0000}
TIMEOUT=${WAYLAND_LAB_TIMEOUT:-20}
BASE=/run/wayland-lab/$NAME
CANNOT_START=77

die() { echo "wayland-lab: $*" >&2; exit 1; }
cannot_start() { echo "wayland-lab: cannot start here: $*" >&2; exit "$CANNOT_START"; }

# --- as the lab user, inside dbus-run-session -------------------------------

# True while process PID runs (a child that has exited stays a zombie until
# it is waited for, and kill -0 still finds it).
_alive() {
  local line
  read -r line 2>/dev/null </proc/"$1"/stat || return 1
  line=${line##*) }
  [ "${line:0:1}" != Z ]
}

# Polls COMMAND every 20 ms until it succeeds; fails after TIMEOUT seconds or
# as soon as process PID (the component being waited for) has exited.
_await() {
  local what=$1 pid=$2; shift 2
  local deadline=$((SECONDS + TIMEOUT))
  until "$@" >/dev/null 2>&1; do
    if ! _alive "$pid"; then
      echo "$what exited before it was ready" >"$STATE/failed"; return 1
    fi
    if ((SECONDS >= deadline)); then
      echo "$what not ready after ${TIMEOUT}s" >"$STATE/failed"; return 1
    fi
    sleep 0.02
  done
}

_has_bus_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

_wayland_socket() {
  local s
  for s in "$XDG_RUNTIME_DIR"/wayland-*; do
    [ -S "$s" ] && { basename "$s"; return 0; }
  done
  return 1
}

_sway_socket() {
  local s
  for s in "$XDG_RUNTIME_DIR"/sway-ipc.*.sock; do
    [ -S "$s" ] && { echo "$s"; return 0; }
  done
  return 1
}

# True when the background colour is on the output (swaybg has drawn).
_background_shown() {
  local want got
  want=$(printf '%s' "${BG#\#}" | tr 'A-F' 'a-f')
  got=$(grim -g "8,8 1x1" -t ppm - | tail -c 3 | od -An -tx1 | tr -d ' \n')
  [ "$got" = "$want" ]
}

_screencast_answers() {
  dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.portal.ScreenCast string:version | grep -q uint32
}

_pipewire_has_wireplumber() {
  pw-dump 2>/dev/null | grep -q '"application.name": "WirePlumber"'
}

_ms_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }'; }
_mark() { echo "wayland-lab: $1 ready at $(_ms_since "$started") ms" >&2; }

declare -A PIDS=()
ORDER=()
_spawn() { # _spawn NAME CMD...: starts a component with its output in log/NAME.log
  local name=$1; shift
  "$@" >"$STATE/log/$name.log" 2>&1 &
  PIDS[$name]=$!
  ORDER+=("$name")
  echo "$!" >"$STATE/$name.pid"
}

_fail() { _teardown; exit 1; }

_teardown() {
  local i name pid n
  for ((i = ${#ORDER[@]} - 1; i >= 0; i--)); do
    name=${ORDER[i]}; pid=${PIDS[$name]}
    kill -TERM "$pid" 2>/dev/null || continue
    for ((n = 0; n < 100; n++)); do _alive "$pid" || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

_session() {
  STATE=$BASE/state
  rm -rf "$STATE/ready" "$STATE/failed" "$STATE"/*.pid "$STATE/log"
  mkdir -p "$STATE/log"
  echo $$ >"$STATE/script.pid"
  trap '_teardown; exit 0' TERM INT HUP
  started=$EPOCHREALTIME

  # sway and PipeWire do not need each other: both start at once. The portal
  # backend needs both, and xdg-desktop-portal needs the backend on the bus.
  _spawn sway sway -c "$XDG_CONFIG_HOME/sway/config"
  _spawn pipewire pipewire
  _await pipewire "${PIDS[pipewire]}" test -S "$XDG_RUNTIME_DIR/pipewire-0" || _fail
  _mark pipewire
  _spawn wireplumber wireplumber
  _await sway "${PIDS[sway]}" _sway_socket || _fail
  _await sway "${PIDS[sway]}" _wayland_socket || _fail
  WAYLAND_DISPLAY=$(_wayland_socket); SWAYSOCK=$(_sway_socket)
  export WAYLAND_DISPLAY SWAYSOCK
  _mark "sway socket"
  # Services the bus starts on demand (the permission store) get the display too.
  dbus-update-activation-environment WAYLAND_DISPLAY SWAYSOCK
  _await "sway background" "${PIDS[sway]}" _background_shown || _fail
  _mark "sway background"
  _await wireplumber "${PIDS[wireplumber]}" _pipewire_has_wireplumber || _fail
  _mark wireplumber

  _spawn portal-wlr "$PREFIX/libexec/xdg-desktop-portal-wlr" -l "${WAYLAND_LAB_PORTAL_LOG:-INFO}"
  _await portal-wlr "${PIDS[portal-wlr]}" _has_bus_name org.freedesktop.impl.portal.desktop.wlr || _fail
  _mark portal-wlr
  _spawn portal /usr/libexec/xdg-desktop-portal
  _await portal "${PIDS[portal]}" _screencast_answers || _fail
  _mark portal

  {
    echo "WAYLAND_DISPLAY=$WAYLAND_DISPLAY"
    echo "SWAYSOCK=$SWAYSOCK"
    echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
    echo "XDG_CURRENT_DESKTOP=$XDG_CURRENT_DESKTOP"
    echo "XDG_SESSION_TYPE=wayland"
    echo "HOME=$HOME"
    echo "XDG_CONFIG_HOME=$XDG_CONFIG_HOME"
    echo "WAYLAND_LAB_USER=$(id -un)"
    echo "WAYLAND_LAB_UID=$(id -u)"
    echo "WAYLAND_LAB_OUTPUT=HEADLESS-1"
    echo "WAYLAND_LAB_SIZE=$SIZE"
    echo "WAYLAND_LAB_BG=$BG"
    echo "WAYLAND_LAB_STARTUP_MS=$(_ms_since "$started")"
  } >"$STATE/env.tmp"
  mv "$STATE/env.tmp" "$STATE/ready"

  # Any component ending ends the lab: a half lab would make tests fail in
  # confusing ways, a clear record of what died does not.
  local dead status=0 name pid st why=() also=()
  wait -n -p dead "${PIDS[@]}" || status=$?
  rm -f "$STATE/ready"
  # The first exit reaped may be a consequence (the portal backend leaves when
  # the compositor goes): name every component that has ended by now.
  for name in "${ORDER[@]}"; do
    pid=${PIDS[$name]}
    if [ "$pid" = "$dead" ]; then
      why+=("$name exited with status $status")
    else
      st=$(ps -o stat= -p "$pid" 2>/dev/null || true)
      if [ -z "$st" ] || [[ $st == Z* ]]; then
        status=0; wait "$pid" 2>/dev/null || status=$?
        also+=("$name exited with status $status")
      fi
    fi
  done
  if ((${#also[@]})); then why+=("also ended: ${also[*]}"); fi
  (IFS=';'; echo "${why[*]}") | sed 's/;/; /g' >"$STATE/failed"
  _teardown
  exit 1
}

# --- as root ----------------------------------------------------------------

_require() {
  [ "$(id -u)" -eq 0 ] || cannot_start "must run as root (it creates the lab user and runs the lab as that user)"
  local missing=() b
  for b in sway swaybg grim pipewire wireplumber pw-dump dbus-run-session dbus-send setpriv flock \
           /usr/libexec/xdg-desktop-portal; do
    command -v "$b" >/dev/null 2>&1 || missing+=("$b")
  done
  ((${#missing[@]} == 0)) || cannot_start "missing ${missing[*]}: run scripts/setup-wayland-lab"
  [ -x "$PREFIX/libexec/xdg-desktop-portal-wlr" ] ||
    cannot_start "no rebuilt xdg-desktop-portal-wlr in $PREFIX: run scripts/setup-wayland-lab"
  if ! id -u "$LAB_USER" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin --comment "headless Wayland test lab" "$LAB_USER" 2>/dev/null ||
      id -u "$LAB_USER" >/dev/null 2>&1 ||   # made by a concurrent start
      cannot_start "could not create the user $LAB_USER"
  fi
}

# Live processes of session SID. Zombies are left out: orphans of the lab are
# reaped by init, which may take its time, and they hold nothing.
_session_procs() { ps -e -o pid=,sid=,stat= | awk -v s="$1" '$2 == s && $3 !~ /^Z/ { print $1 }'; }

_session_pid() { # prints the pid of this lab's session when it is alive
  local pid
  pid=$(cat "$BASE/session.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && _session_procs "$pid" | grep -qx "$pid" && echo "$pid"
}

_running() { _session_pid >/dev/null && [ -f "$BASE/state/ready" ]; }

_write_config() {
  local home=$1 width=${SIZE%x*} height=${SIZE#*x}
  mkdir -p "$home/.config/sway" "$home/.config/xdg-desktop-portal-wlr"
  cat >"$home/.config/sway/config" <<EOF
# Written by tests/wayland/lab.sh: one headless output, a solid background, no bar.
output HEADLESS-1 mode ${width}x${height}@60Hz position 0 0 bg $BG solid_color
default_border none
focus_follows_mouse no
xwayland disable
EOF
  # No sound cards, cameras or Bluetooth here: WirePlumber looking for them
  # only costs start-up time.
  mkdir -p "$home/.config/wireplumber/main.lua.d" "$home/.config/wireplumber/bluetooth.lua.d"
  cat >"$home/.config/wireplumber/main.lua.d/60-wayland-lab.lua" <<EOF
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
  echo "bluez_monitor.enabled = false" >"$home/.config/wireplumber/bluetooth.lua.d/60-wayland-lab.lua"
  cat >"$home/.config/xdg-desktop-portal-wlr/config" <<EOF
[screencast]
output_name=HEADLESS-1
max_fps=30
chooser_type=none
EOF
}

# The lab's session bus: its socket in the private runtime directory, and of
# the services it may start on demand only the permission store (the portal
# keeps restore tokens there). Everything else the lab starts itself, so a call
# made too early fails instead of starting a second copy, and nothing of the
# machine's own session services (the document portal wants FUSE, for one)
# gets in.
_write_bus_config() {
  local dir=$1
  install -d -m 0755 "$dir" "$dir/services"
  cp /usr/share/dbus-1/services/org.freedesktop.impl.portal.PermissionStore.service "$dir/services/"
  cat >"$dir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$BASE/runtime</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

# Ends every process left in the lab's session (by pid) and removes its files.
_stop_locked() {
  local sid script n left
  sid=$(cat "$BASE/session.pid" 2>/dev/null || true)
  if [ -n "$sid" ]; then
    # The session script stops the components in reverse order; then
    # dbus-run-session ends the bus. (dbus-run-session itself would die on
    # TERM without passing it on.) What is left after that (services the bus
    # started) gets TERM, and KILL a few seconds later.
    script=$(cat "$BASE/state/script.pid" 2>/dev/null || true)
    [ -z "$script" ] || kill -TERM "$script" 2>/dev/null || true
    for ((n = 0; n < 300; n++)); do
      left=$(_session_procs "$sid")
      [ -n "$left" ] || break
      case $n in
        160) kill -TERM $left 2>/dev/null || true ;;
        240) kill -KILL $left 2>/dev/null || true ;;
      esac
      sleep 0.05
    done
    [ -z "$left" ] || die "processes of the lab session $sid are still alive: $left"
  fi
  rm -f "$BASE/session.pid"
  # The components' logs stay in state/log until the next start.
  rm -rf "${BASE:?}/runtime" "${BASE:?}/bus" "${BASE:?}/home"
  [ ! -d "${BASE:?}/state" ] || find "${BASE:?}/state" -mindepth 1 -maxdepth 1 ! -name log -exec rm -rf {} +
}

_start_locked() {
  if _running; then return 0; fi
  _stop_locked   # a lab whose session died leaves files and maybe processes
  local uid gid
  uid=$(id -u "$LAB_USER"); gid=$(id -g "$LAB_USER")
  install -d -m 0755 /run/wayland-lab
  install -d -m 0755 "$BASE"
  # A fresh home each time: no restore token, permission or setting of an
  # earlier lab reaches the next test.
  rm -rf "${BASE:?}/home" "${BASE:?}/session.log"
  install -d -m 0700 -o "$uid" -g "$gid" "$BASE/runtime" "$BASE/home"
  install -d -m 0755 -o "$uid" -g "$gid" "$BASE/state"
  # The session runs a copy: the work tree may not be readable by the lab user.
  install -m 0755 "${BASH_SOURCE[0]}" "$BASE/lab.sh"
  _write_config "$BASE/home"
  chown -R "$uid:$gid" "$BASE/home"
  _write_bus_config "$BASE/bus"
  setsid setpriv --reuid="$uid" --regid="$gid" --init-groups \
    env -i HOME="$BASE/home" USER="$LAB_USER" LOGNAME="$LAB_USER" \
      PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
      XDG_RUNTIME_DIR="$BASE/runtime" XDG_CONFIG_HOME="$BASE/home/.config" \
      XDG_DATA_HOME="$BASE/home/.local/share" XDG_CACHE_HOME="$BASE/home/.cache" \
      XDG_STATE_HOME="$BASE/home/.local/state" \
      XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland \
      XDG_DESKTOP_PORTAL_DIR="$PREFIX/share/xdg-desktop-portal/portals" \
      WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
      WAYLAND_LAB_NAME="$NAME" WAYLAND_LAB_SIZE="$SIZE" WAYLAND_LAB_BG="$BG" \
      WAYLAND_LAB_TIMEOUT="$TIMEOUT" WAYLAND_LAB_PORTAL_LOG="${WAYLAND_LAB_PORTAL_LOG:-INFO}" \
      dbus-run-session --config-file="$BASE/bus/session.conf" -- bash "$BASE/lab.sh" __session \
      </dev/null >"$BASE/session.log" 2>&1 {lock}>&- &
  local pid=$!
  echo "$pid" >"$BASE/session.pid"
  # The session writes state/ready once the portal answers, or state/failed.
  local deadline=$((SECONDS + 6 * TIMEOUT))
  until [ -f "$BASE/state/ready" ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ -f "$BASE/state/failed" ] || ((SECONDS >= deadline)); then
      local why
      why=$(cat "$BASE/state/failed" 2>/dev/null || echo "the lab session ended early")
      ((SECONDS < deadline)) || why="not ready after $((6 * TIMEOUT))s"
      echo "wayland-lab: start failed: $why" >&2
      local f
      for f in "$BASE/session.log" "$BASE"/state/log/*.log; do
        [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
      done
      _stop_locked
      return 1
    fi
    sleep 0.02
  done
}

_locked() { # runs a function under the lab's lock, so starts and stops never interleave
  install -d -m 0755 /run/wayland-lab
  exec {lock}>"/run/wayland-lab/$NAME.lock"
  flock "$lock"
  "$@"
  local rc=$?
  flock -u "$lock"
  return $rc
}

_print_env() { cat "$BASE/state/ready"; }

cmd=${1:-}
case "$cmd" in
  __session) _session ;;
  start)
    _require
    _locked _start_locked || exit 1
    _print_env
    ;;
  stop)
    [ "$(id -u)" -eq 0 ] || die "must run as root"
    _locked _stop_locked
    ;;
  status)
    if _running; then
      echo "wayland-lab: $NAME running (session $(_session_pid))"
    elif [ -f "$BASE/state/failed" ]; then
      echo "wayland-lab: $NAME not running: $(cat "$BASE/state/failed")"; exit 1
    else
      echo "wayland-lab: $NAME not running"; exit 1
    fi
    ;;
  env)
    _running || die "$NAME is not running"
    _print_env
    ;;
  run)
    shift
    [ "${1:-}" = -- ] && shift
    (($#)) || die "run: no command"
    _require
    own=0
    if ! _running; then
      # A lab of its own, under a name of its own: a lab shared with commands
      # that run at the same time would be stopped under their feet.
      NAME=run-$$; BASE=/run/wayland-lab/$NAME
      _locked _start_locked || { rm -rf "${BASE:?}" "${BASE:?}.lock"; exit 1; }
      own=1
    fi
    envs=()
    while IFS= read -r line; do envs+=("$line"); done < <(_print_env)
    envs+=(PATH=/usr/local/bin:/usr/bin:/bin USER="$LAB_USER" LOGNAME="$LAB_USER")
    while IFS= read -r name; do
      envs+=("$name=${!name}")
    done < <(compgen -e | grep -E '^(LANG|LC_[A-Z]+|[A-Z]+SAN_OPTIONS|GST_[A-Z0-9_]+|QT_[A-Z0-9_]+|LIVE_[A-Z0-9_]+|G_MESSAGES_DEBUG)$' || true)
    uid=$(id -u "$LAB_USER"); gid=$(id -g "$LAB_USER")
    runner=(setpriv --reuid="$uid" --regid="$gid" --init-groups env -i "${envs[@]}" "$@")
    if ((own == 0)); then exec "${runner[@]}"; fi
    trap '_locked _stop_locked; rm -rf "${BASE:?}" "${BASE:?}.lock"' EXIT
    trap 'exit 143' TERM INT HUP
    rc=0; "${runner[@]}" || rc=$?
    exit "$rc"
    ;;
  *)
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
