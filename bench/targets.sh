#!/usr/bin/env bash
# The large-subscription figures side by side in one run, each beside its
# floor or target (build the release preset first):
#   bench/targets.sh [idle seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
b="$here/build/release/bench"
echo "== App: publishing, test-all (the client's own cost)"
"$b/app/app_bench" --benchmark_filter='PublishFull|TestAllNodes' 2>/dev/null
echo "== diagnostic export, full rings and 2,000 nodes (target < 50 ms)"
"$b/diag/diag_bench" 2>/dev/null
echo "== supervisor start against the same steps by hand (target <= 1.1x; /1 is the 5 MB profile)"
"$b/core/bench_supervisor" 2>/dev/null | grep '^BM_'
echo "== the page in WebKitGTK"
"$here/bench/ui/run_under_xvfb.sh" "$b/ui/ui_page_bench"
echo "== the page in Chromium"
(cd "$here/tests/page" && node bench.mjs)
echo "== the real client, idle while connected"
"$b/entry/entry_idle_bench" "${1:-60}" 2>/dev/null
