#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it the way a
# user's machine will meet it: cpack, the desktop and AppStream validators,
# lintian, the file layout of the unpacked package, the unpacked launcher
# started through its /usr/bin link with its modules found beside the real
# executable, and apt resolving the dependencies (simulated). The same cpack
# run makes the relay's own package, live-relay: its files, its system unit
# (systemd-analyze verify, where it can run), lintian, and the unpacked
# relay serving its page.
# Nothing leaves loopback: appstreamcli runs with --no-net, lintian reads
# only the package, apt only simulates, the relay listens on 127.0.0.1, and
# the launcher runs with a configuration that keeps it off the network (in
# a namespace with no interface up, where one can be made).
# Exits 77 (skipped) when a tool it needs is missing.
# Usage: check_package.sh <build dir> <expected version>
set -uo pipefail
build="$(cd "${1:?usage: check_package.sh <build dir> <expected version>}" && pwd)"
version="${2:?usage: check_package.sh <build dir> <expected version>}"

for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli lintian readelf nm curl apt-get; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/setup installs it)"; exit 77; }
done

# Short path: the launcher makes a unix socket under XDG_RUNTIME_DIR, and
# socket paths must stay under 107 bytes.
work="$(mktemp -d /tmp/lrpkg-XXXXXX)"
launcher_pid=""
relay_pid=""
cleanup() {
  for pid in $launcher_pid $relay_pid; do
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok   $*"; }

# --- cpack, into a directory of its own (its scratch tree goes there too).
arch="$(dpkg --print-architecture)"
deb="$work/out/live-receiver_${version}_${arch}.deb"
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
[ -f "$deb" ] || { cat "$work/cpack.log"; ls -l "$work/out"; echo "FAIL: no $deb"; exit 1; }
ok "cpack made $(basename "$deb") ($(du -h "$deb" | cut -f1))"

# --- control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = live-receiver ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', want $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
for key in Maintainer Description Section Priority Installed-Size; do
  [ -n "$(field "$key")" ] || fail "control field $key is empty"
done
depends="$(field Depends)"
# Found by dpkg-shlibdeps, then named by us for what is loaded at run time.
for package in libc6 libqt6widgets6 libqt6gui6 libgstreamer1.0-0 \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice xdg-utils \
  libqt6multimedia6 libespeak-ng1; do
  grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
grep -qE "(^|, )fonts-noto-cjk( |,|$)" <<<"$depends" || fail "Depends lacks a CJK font: $depends"
recommends="$(field Recommends)"
for package in pulseaudio; do
  grep -qE "(^|, | \| )$package( |,|$)" <<<"$recommends" || fail "Recommends lacks $package: $recommends"
done
ok "control: $(field Package) $(field Version) $(field Architecture)"
echo "     Depends: $depends"
echo "     Recommends: $recommends"

# --- unpack.
root="$work/root"
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }

# --- the exact file list: anything extra (a test program, a benchmark, a
# fuzz target, a build leftover) fails here.
expected_files="./usr/bin/live-receiver
./usr/lib/live-receiver/live-receiver
./usr/lib/live-receiver/receiver.so
./usr/lib/live-receiver/utils.so
./usr/lib/systemd/user/live-receiver.service
./usr/share/applications/live-receiver.desktop
./usr/share/doc/live-receiver/changelog.gz
./usr/share/doc/live-receiver/copyright
./usr/share/lintian/overrides/live-receiver"
for size in 16 22 24 32 48 64 128 256; do
  expected_files+=$'\n'"./usr/share/icons/hicolor/${size}x${size}/apps/live-receiver.png"
done
expected_files+="
./usr/share/icons/hicolor/scalable/apps/live-receiver.svg
./usr/share/live-receiver/live-receiver-autostart.desktop
./usr/share/man/man1/live-receiver.1.gz
./usr/share/metainfo/live-receiver.metainfo.xml"
actual_files="$(cd "$root" && find . \( -type f -o -type l \) | LC_ALL=C sort)"
expected_files="$(LC_ALL=C sort <<<"$expected_files")"
if [ "$actual_files" = "$expected_files" ]; then
  ok "file list: $(wc -l <<<"$actual_files") files and links, nothing else"
else
  fail "file list differs (< expected, > packaged):"
  diff <(echo "$expected_files") <(echo "$actual_files")
fi
[ ! -e "$root/etc" ] || fail "the package installs into /etc: $(cd "$root" && find ./etc)"

# --- links, modes, kinds.
link_to() {  # link, target
  if [ -L "$root/$1" ] && [ "$(readlink "$root/$1")" = "$2" ] && [ -x "$root/$1" ]; then
    ok "/$1 -> $2"
  else
    fail "/$1 is not a working link to $2 ($(ls -l "$root/$1" 2>&1))"
  fi
}
link_to usr/bin/live-receiver ../lib/live-receiver/live-receiver
mode_is() {  # mode, paths...
  local mode="$1"; shift
  for path in "$@"; do
    [ "$(stat -c %a "$root/$path")" = "$mode" ] || fail "/$path has mode $(stat -c %a "$root/$path"), want $mode"
  done
}
mode_is 755 usr/lib/live-receiver/live-receiver
mode_is 644 usr/lib/live-receiver/receiver.so usr/lib/live-receiver/utils.so \
  usr/share/applications/live-receiver.desktop usr/share/metainfo/live-receiver.metainfo.xml \
  usr/share/live-receiver/live-receiver-autostart.desktop usr/lib/systemd/user/live-receiver.service \
  usr/share/doc/live-receiver/copyright usr/share/doc/live-receiver/changelog.gz \
  usr/share/lintian/overrides/live-receiver
bad_dirs="$(cd "$root" && find . -type d ! -perm 755)"
[ -z "$bad_dirs" ] || fail "directories not 0755: $bad_dirs"

elf_files=()
while IFS= read -r file; do
  if [ "$(head -c 4 "$root/$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then elf_files+=("$file"); fi
done < <(cd "$root" && find . -type f | LC_ALL=C sort)
if [ "${elf_files[*]}" = "./usr/lib/live-receiver/live-receiver ./usr/lib/live-receiver/receiver.so ./usr/lib/live-receiver/utils.so" ]; then
  ok "ELF files: the launcher and the two modules only"
else
  fail "ELF files in the package: ${elf_files[*]}"
fi
elf_failures=$failures
for file in "${elf_files[@]}"; do
  paths="$(readelf -d "$root/$file" | grep -E '\((RPATH|RUNPATH)\)')"
  [ -z "$paths" ] || fail "$file carries a search path: $paths"
  debug="$(readelf -S "$root/$file" | grep -E '\.debug_info|\.symtab')"
  [ -z "$debug" ] || fail "$file is not stripped: $debug"
done
[ "$failures" -ne "$elf_failures" ] || ok "no RPATH/RUNPATH, stripped: ${#elf_files[@]} ELF files"
# The icon resource is linked into the launcher: its registration function
# is among the symbols the executable exports for its modules.
if nm -D --defined-only "$root/usr/lib/live-receiver/live-receiver" | grep -c 'qInitResources_icons' >/dev/null; then
  ok "the launcher carries the icon resource"
else
  fail "the launcher does not carry the icon resource (live_icons)"
fi

# PNG sizes from their headers.
for size in 16 22 24 32 48 64 128 256; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/live-receiver.png"
  dims="$(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')"
  [ "$dims" = "${size}x${size}" ] || fail "hicolor ${size}x${size} icon is $dims"
done
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/live-receiver.svg" || fail "the scalable icon is no SVG"

unit="$root/usr/lib/systemd/user/live-receiver.service"
for line in ExecStart=/usr/bin/live-receiver After=graphical-session.target PartOf=graphical-session.target \
  Restart=on-failure RestartSec=5 WantedBy=graphical-session.target; do
  grep -qx "$line" "$unit" || fail "the user unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # The unit's program is the unpacked one; verify resolves ExecStart.
  sed "s|^ExecStart=/usr/bin/live-receiver|ExecStart=$root/usr/bin/live-receiver|" "$unit" >"$work/live-receiver.service"
  if systemd-analyze verify --man=no "$work/live-receiver.service" >"$work/unit.log" 2>&1; then
    ok "systemd-analyze verify: the user unit"
  else
    fail "systemd-analyze verify:"; cat "$work/unit.log"
  fi
fi

# --- validators.
for entry in usr/share/applications/live-receiver.desktop usr/share/live-receiver/live-receiver-autostart.desktop; do
  if desktop-file-validate "$root/$entry" >"$work/desktop.log" 2>&1; then
    ok "desktop-file-validate /$entry"
  else
    fail "desktop-file-validate /$entry"
  fi
  sed 's/^/     /' "$work/desktop.log"
done
grep -qx 'StartupWMClass=live-receiver' "$root/usr/share/applications/live-receiver.desktop" ||
  fail "the desktop entry's StartupWMClass is not live-receiver"

metainfo="$root/usr/share/metainfo/live-receiver.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1
sed 's/^/     /' "$work/appstream.log"
if grep -q '^E:' "$work/appstream.log"; then
  fail "appstreamcli validate: errors"
else
  ok "appstreamcli validate --no-net: no errors ($(grep -c '^W:' "$work/appstream.log") warnings)"
fi
changelog_head="$(gzip -dc "$root/usr/share/doc/live-receiver/changelog.gz" | head -n1)"
[[ "$changelog_head" == "live-receiver ($version) "* ]] ||
  fail "the changelog's newest entry is '$changelog_head', not $version: add an entry to data/changelog"
newest_release="$(grep -o '<release version="[^"]*"' "$metainfo" | head -n1 | cut -d'"' -f2)"
[ "$newest_release" = "$version" ] ||
  fail "the metainfo's newest release is '$newest_release', not $version: add a release entry"

lintian --fail-on error --allow-root --display-info "$deb" >"$work/lintian.log" 2>&1
lintian_status=$?
sed 's/^/     /' "$work/lintian.log"
if [ "$lintian_status" -ne 0 ] || grep -q '^E:' "$work/lintian.log"; then
  fail "lintian: errors (status $lintian_status)"
else
  ok "lintian: no errors ($(grep -c '^W:' "$work/lintian.log") warnings, $(grep -c '^I:' "$work/lintian.log") infos)"
fi

# --- the unpacked launcher, started through /usr/bin.
scratch="$work/s"
mkdir -m 700 "$scratch" "$scratch/home" "$scratch/run"
# Neither "anchor" nor "detector": no alert feed, no screen sharing, no
# network at all; the window says so and waits.
printf '{"receiver_mode":"disabled"}\n' >"$scratch/config.json"
run_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u LIVE_ALARM_PLAYER
  QT_QPA_PLATFORM=offscreen HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
  LIVE_RECEIVER_CONFIG="$scratch/config.json")
isolate=()
if unshare --net true 2>/dev/null; then isolate=(unshare --net --); fi

"${run_env[@]}" "${isolate[@]}" "$root/usr/bin/live-receiver" >"$scratch/stdout" 2>"$scratch/stderr" &
launcher_pid=$!
started_line="started in anchor mode; configuration at $scratch/config.json"
started=no
for _ in $(seq 1 1200); do
  if grep -qF "$started_line" "$scratch/stderr"; then started=yes; break; fi
  kill -0 "$launcher_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$started" = yes ]; then
  ok "the launcher started through /usr/bin/live-receiver (log: \"$started_line\")"
  exe_link="$(readlink "/proc/$launcher_pid/exe")"
  [ "$exe_link" = "$root/usr/lib/live-receiver/live-receiver" ] || fail "the running executable is $exe_link"
  grep -qF "$root/usr/lib/live-receiver/receiver.so" "/proc/$launcher_pid/maps" &&
    ok "receiver.so was loaded from beside the real executable" ||
    fail "receiver.so was not loaded from $root/usr/lib/live-receiver"
  kill -TERM "$launcher_pid"
  wait "$launcher_pid"
  status=$?
  launcher_pid=""
  [ "$status" -eq 0 ] && ok "SIGTERM: exit status 0" || fail "SIGTERM: exit status $status"
else
  if kill -0 "$launcher_pid" 2>/dev/null; then
    fail "the launcher did not log its start"
    kill -KILL "$launcher_pid"
    wait "$launcher_pid"
  else
    wait "$launcher_pid"
    fail "the launcher ended with status $? before it started"
  fi
  launcher_pid=""
fi
if [ "$started" != yes ] || [ "$failures" -gt 0 ]; then
  echo "     launcher stderr:"; sed 's/^/     /' "$scratch/stderr"
fi

# --- the relay's package, from the same cpack run.
relay_deb="$work/out/live-relay_${version}_${arch}.deb"
relay_root="$work/relay-root"
if [ -f "$relay_deb" ] && dpkg-deb -x "$relay_deb" "$relay_root"; then
  ok "cpack made $(basename "$relay_deb") ($(du -h "$relay_deb" | cut -f1))"
else
  fail "no $relay_deb:"; ls -l "$work/out"
fi
relay_field() { dpkg-deb -f "$relay_deb" "$1"; }
[ "$(relay_field Package)" = live-relay ] || fail "relay package: Package is '$(relay_field Package)'"
relay_depends="$(relay_field Depends)"
for needed in libssl3 libc6; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$relay_depends" || fail "live-relay does not depend on $needed: $relay_depends"
done
grep -q gstreamer <<<"$relay_depends" && fail "live-relay depends on the receiver's GStreamer: $relay_depends"
echo "     live-relay Depends: $relay_depends"
relay_expected="./etc/live-relay/relay.conf
./usr/lib/systemd/system/live-relay.service
./usr/bin/live-relay
./usr/lib/live-relay/live-relay
./usr/lib/live-relay/rd.html
./usr/share/doc/live-relay/changelog.gz
./usr/share/doc/live-relay/copyright
./usr/share/doc/live-relay/examples/Caddyfile
./usr/share/doc/live-relay/examples/nginx-live-relay.conf
./usr/share/doc/live-relay/examples/turnserver.conf
./usr/share/lintian/overrides/live-relay
./usr/share/man/man1/live-relay.1.gz"
relay_actual="$(cd "$relay_root" && find . \( -type f -o -type l \) | LC_ALL=C sort)"
if [ "$relay_actual" = "$(LC_ALL=C sort <<<"$relay_expected")" ]; then
  ok "live-relay file list: $(wc -l <<<"$relay_actual") files and links, nothing else"
else
  fail "live-relay file list differs (< expected, > packaged):"
  diff <(LC_ALL=C sort <<<"$relay_expected") <(echo "$relay_actual")
fi
link_to_in() {  # root, link, target
  if [ -L "$1/$2" ] && [ "$(readlink "$1/$2")" = "$3" ] && [ -x "$1/$2" ]; then ok "/$2 -> $3"; else fail "/$2 is not a link to $3"; fi
}
link_to_in "$relay_root" usr/bin/live-relay ../lib/live-relay/live-relay
[ "$(stat -c %a "$relay_root/usr/lib/live-relay/live-relay")" = 755 ] || fail "the relay is not 0755"
if dpkg-deb --ctrl-tarfile "$relay_deb" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/live-relay/relay.conf; then
  ok "/etc/live-relay/relay.conf is a conffile"
else
  fail "/etc/live-relay/relay.conf is not listed in conffiles"
fi
# The unit as systemd reads it: a copy whose ExecStart is the unpacked
# relay (the packaged path is not installed here). verify exits 0 on keys
# it does not know and ignores, so any word from it fails too.
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/live-relay|$relay_root/usr/bin/live-relay|" "$relay_root/usr/lib/systemd/system/live-relay.service" \
    >"$work/live-relay.service"
  if systemd-analyze verify --man=no "$work/live-relay.service" >"$work/verify.log" 2>&1 && [ ! -s "$work/verify.log" ]; then
    ok "systemd-analyze verify live-relay.service: no complaint"
  else
    fail "systemd-analyze verify:"; sed 's/^/     /' "$work/verify.log"
  fi
  for key in DynamicUser=yes StateDirectory=live-relay ProtectSystem=strict ProtectHome=yes NoNewPrivileges=yes \
    PrivateTmp=yes "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" SystemCallFilter=@system-service \
    "CapabilityBoundingSet="; do
    grep -qx "$key" "$relay_root/usr/lib/systemd/system/live-relay.service" || fail "live-relay.service lacks $key"
  done
else
  echo "skip systemd-analyze verify: systemd-analyze is not installed"
fi
if lintian --fail-on error --allow-root --display-info "$relay_deb" >"$work/relay-lintian.log" 2>&1; then
  ok "lintian live-relay: no errors"
else
  fail "lintian live-relay:"; sed 's/^/     /' "$work/relay-lintian.log"
fi

# --- the unpacked relay, started through /usr/bin: it serves the viewer page
# it finds beside its real executable. Loopback only, on a port the kernel
# picks.
"$relay_root/usr/bin/live-relay" --listen 127.0.0.1:0 --room package-test:package-token \
  >"$scratch/relay.out" 2>"$scratch/relay.err" &
relay_pid=$!
relay_url=""
for _ in $(seq 1 600); do
  relay_url="$(sed -n 's/^live-relay listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$scratch/relay.out")"
  [ -n "$relay_url" ] && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$relay_url" ]; then
  # The relay writes its ICE list (none here: "[]") into the page's slot as
  # it serves it; with the slot put back, the page is the packaged file.
  if curl --silent --fail --noproxy '*' --max-time 30 -o "$scratch/rd.html" "$relay_url/rd.html" &&
    grep -qF '/*relay-ice*/[]' "$scratch/rd.html" &&
    sed 's|/\*relay-ice\*/\[\]|/*relay-ice*/null|' "$scratch/rd.html" | cmp -s - "$relay_root/usr/lib/live-relay/rd.html"; then
    ok "live-relay through /usr/bin serves the packaged rd.html"
  else
    fail "live-relay did not serve the packaged rd.html"
  fi
  kill -TERM "$relay_pid"
  wait "$relay_pid"
  status=$?
  [ "$status" -eq 0 ] || fail "live-relay: exit status $status after SIGTERM"
else
  kill -KILL "$relay_pid" 2>/dev/null
  wait "$relay_pid"
  fail "live-relay did not start:"; sed 's/^/     /' "$scratch/relay.err"
fi
relay_pid=""

# --- installable here: apt resolves every dependency (simulated; nothing is
# installed or fetched).
if apt-get install --simulate -o Debug::NoLocking=1 "$deb" "$relay_deb" >"$work/apt.log" 2>&1; then
  ok "apt-get install --simulate: dependencies resolve"
else
  fail "apt-get install --simulate:"; sed 's/^/     /' "$work/apt.log"
fi

# --version: printed on stdout as "live-receiver <version>", answered before
# anything starts; `timeout` ends a start that would run the program instead.
version_out="$("${run_env[@]}" "${isolate[@]}" timeout -s TERM 30 "$root/usr/bin/live-receiver" --version 2>/dev/null)"
if [ "$version_out" = "live-receiver $version" ]; then
  ok "--version: $version_out"
else
  fail "--version printed '${version_out}', want 'live-receiver $version'"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package ok: $(basename "$deb")"
