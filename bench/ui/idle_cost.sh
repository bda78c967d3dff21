#!/usr/bin/env bash
# Runs the idle-cost scenarios side by side under one private Xvfb:
#   bench/ui/idle_cost.sh <path to ui_idle_cost> [seconds]
# VQ_IDLE_MODES picks the scenarios (all five by default).
set -euo pipefail
bin=${1:?path to ui_idle_cost}
secs=${2:-60}
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xpid <&3
read -r display <&3
trap 'kill "$xpid" 2>/dev/null || true' EXIT
export DISPLAY=":$display"
for mode in ${VQ_IDLE_MODES:-empty line static same state}; do
  "$bin" "$mode" "$secs" &
done
wait
