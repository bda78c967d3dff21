#!/usr/bin/env bash
# Runs one command under a private Xvfb, which ends with it:
#   bench/ui/run_under_xvfb.sh <command> [args...]
# e.g. bench/ui/run_under_xvfb.sh build/release/bench/ui/ui_page_bench open
set -euo pipefail
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xpid <&3
read -r display <&3
trap 'kill "$xpid" 2>/dev/null || true' EXIT
DISPLAY=":$display" "$@"
