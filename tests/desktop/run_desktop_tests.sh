#!/usr/bin/env bash
# Runs the desktop tests on a private X server (xvfb-run) with a session bus
# of their own (dbus-run-session): a real display for windows and the tray,
# a real bus for notifications, nothing of the user's desktop.
# Usage: run_desktop_tests.sh <desktop_tests> [gtest arguments...]
set -euo pipefail
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
done
scratch="$(mktemp -d /tmp/desktop-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
chmod 700 "$scratch"
export HOME="$scratch" XDG_RUNTIME_DIR="$scratch" XDG_CONFIG_HOME="$scratch/config"
export LIVE_RECEIVER_CONFIG="$scratch/config/live-receiver/config.json"
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- "$@"
