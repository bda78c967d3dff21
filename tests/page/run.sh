#!/usr/bin/env bash
# Runs the page's browser tests, or exits 77 (skipped) with the reason when
# Node, Chromium or the npm packages are missing (scripts/setup installs all three).
#   run.sh [--html <assembled page.html>] [--shots <screenshot folder>] [node --test args...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
while (($#)); do
  case "$1" in
    --html) export VQ_PAGE_HTML="$2"; shift 2 ;;
    --shots) export VQ_PAGE_SHOTS="$2"; shift 2 ;;
    *) break ;;
  esac
done
if ! command -v node >/dev/null; then echo "page tests skipped: node is not installed (run scripts/setup)"; exit 77; fi
chromium="${VQ_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then echo "page tests skipped: $chromium is missing (run scripts/setup)"; exit 77; fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "page tests skipped: playwright-core is not installed in tests/page (run scripts/setup)"; exit 77
fi
cd "$here"
exec node --test --test-concurrency=1 "$@" "$here"/*.test.mjs
