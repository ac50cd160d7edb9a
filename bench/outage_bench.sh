#!/usr/bin/env bash
# Recovery from network outages between the anchor's feed, the detector's
# poll and the real relay: runs the outage cases of relay_faults_test
# (tests/stress/network_outage_test.cpp; root, network namespaces of their
# own) again and again and sums up their "outage figures" lines, all in ms
# from the network's return:
#   alert_after_restore       an alert raised during the outage is handed on
#   detector_poll_after_restore  the relay holds the detector's poll again
#   offer_after_restore       a viewer's offer made during the outage
#                             reaches the detector
# One JSON line per case and figure, with median, minimum and maximum; a run
# in which a figure never came counts as "never". Each run moves the outage
# to a random phase: it begins 0-20 s into the held polls and lasts 0-3 s
# longer than its case says, so the figures cover where a poll and a connect
# attempt stand when the network returns. The cases of a round run side by
# side (each in its own lab); rounds run one after another.
# Usage: bench/outage_bench.sh <build dir> [rounds] [case filter]
#   e.g. bench/outage_bench.sh build 5 'Short/*:Unplugged/*'
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
rounds=${2:-5}
filter=${3:-'Short/*:Long/*:Unplugged/*'}
program="$build/tests/relay_faults_test"
[ -x "$program" ] || { echo "no $program: build first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "the outage lab needs root" >&2; exit 1; }

out=$(mktemp -d /tmp/outage-bench-XXXXXX)
IFS=: read -r -a cases <<< "$filter"
for round in $(seq "$rounds"); do
  pids=()
  for case in "${cases[@]}"; do
    LIVE_OUTAGE_CUT_DELAY_MS=$((RANDOM % 20000)) LIVE_OUTAGE_EXTRA_MS=$((RANDOM % 3000)) \
      "$program" --gtest_filter="$case" > "$out/round-$round-${case//[^A-Za-z]/}.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
done

grep -h '^outage figures:' "$out"/*.log | python3 -c '
import json, statistics, sys
from collections import defaultdict
figures = defaultdict(list)
for line in sys.stdin:
    fields = dict(word.split("=", 1) for word in line.split()[2:])
    for key, value in fields.items():
        if key.endswith("_ms") and key != "outage_ms":
            figures[(fields["case"], key[:-3])].append(None if value == "never" else int(value))
for (case, figure), values in sorted(figures.items()):
    came = [v for v in values if v is not None]
    print(json.dumps({"case": case, "figure": figure, "runs": len(values), "never": len(values) - len(came),
                      "median_ms": statistics.median(came) if came else None,
                      "min_ms": min(came) if came else None, "max_ms": max(came) if came else None}))
'
echo "logs: $out" >&2
