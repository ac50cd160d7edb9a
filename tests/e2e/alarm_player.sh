#!/bin/sh
# Stands in for the sound player: records each start, plays for a while.
echo play >> "$LIVE_E2E_ALARM"
sleep 0.5
