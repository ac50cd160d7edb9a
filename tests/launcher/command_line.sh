#!/usr/bin/env bash
# The real executable's command line, with no display and no configuration:
# --help and --version answer on stdout, mistakes are refused on stderr with
# status 2, and none of them starts the program (nothing is logged, no
# window is needed).
# Usage: command_line.sh <live-receiver> <version>
set -uo pipefail
exe="$1"; version="$2"
scratch="$(mktemp -d /tmp/cmdline-XXXXXX)"; trap 'rm -rf "$scratch"' EXIT
failures=0
# case name, expected status, stream that must hold the text, text, arguments...
check() {
  local name="$1" status="$2" stream="$3" text="$4"; shift 4
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch" \
    LIVE_RECEIVER_CONFIG="$scratch/config.json" "$exe" "$@" >"$scratch/out" 2>"$scratch/err"
  local got=$?
  local other=err; [ "$stream" = err ] && other=out
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$text" "$scratch/$stream" || [ -s "$scratch/$other" ]; then
    echo "FAIL $name: status $got (want $status); stdout: $(cat "$scratch/out"); stderr: $(cat "$scratch/err")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
check help 0 out "--alert <JSON>" --help
check h 0 out "用法: live-receiver" -h
check version 0 out "live-receiver $version" --version
check unknown 2 err "未知选项 --alret" --alret '{"machine":"a"}'
check stray 2 err "多余的参数 now" now
check not_json 2 err "不是 JSON" --alert 'machine=a'
check no_machine 2 err "没有 machine" --alert '{"message":"人脸验证"}'
# The exact --version line, nothing more.
out="$(env -u DISPLAY "$exe" --version)"
[ "$out" = "live-receiver $version" ] || { echo "FAIL version line: '$out'"; failures=$((failures + 1)); }
# None of them started the program: no configuration or log was made.
if [ -e "$scratch/config.json" ] || [ -e "$scratch/home" ]; then
  echo "FAIL a refused or answered command line started the program: $(ls -R "$scratch")"
  failures=$((failures + 1))
fi
exit $((failures > 0))
