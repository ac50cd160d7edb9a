#!/usr/bin/env bash
# Runs a command on two of the CPUs this process may use, as on the small
# streaming PCs the program also runs on: what the allocator and the thread
# pools make of a machine depends on its core count.
# Usage: on_two_cores.sh <command> [args...]
set -euo pipefail
allowed=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
cpus=()
for range in ${allowed//,/ }; do
  first=${range%-*}
  last=${range#*-}
  for ((cpu = first; cpu <= last && ${#cpus[@]} < 2; cpu++)); do cpus+=("$cpu"); done
done
exec taskset -c "$(IFS=,; echo "${cpus[*]}")" "$@"
