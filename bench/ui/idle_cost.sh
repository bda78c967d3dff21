#!/usr/bin/env bash
# Runs the three idle-cost scenarios side by side under one private Xvfb:
#   bench/ui/idle_cost.sh <path to ui_idle_cost> [seconds]
set -euo pipefail
bin=${1:?path to ui_idle_cost}
secs=${2:-60}
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xpid <&3
read -r display <&3
trap 'kill "$xpid" 2>/dev/null || true' EXIT
export DISPLAY=":$display"
for mode in empty line state; do
  "$bin" "$mode" "$secs" &
done
wait
