#!/usr/bin/env bash
# Runs the page's browser tests, or exits 77 (skipped) with the reason when
# Node, Chromium or the npm packages are missing (scripts/setup installs all
# three); under CI=true that is a failure instead.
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
# Under CI=true a browser test that cannot run is a failure: a green run that
# never opened the browser would prove nothing.
cannot_run() {
  if [ "${CI:-}" = true ]; then echo "page tests cannot run: $1 (run scripts/setup)" >&2; exit 1; fi
  echo "page tests skipped: $1 (run scripts/setup)"; exit 77
}
command -v node >/dev/null || cannot_run "node is not installed"
chromium="${VQ_CHROMIUM:-/usr/bin/chromium}"
[ -x "$chromium" ] || cannot_run "$chromium is missing"
[ -d "$here/node_modules/playwright-core" ] || cannot_run "playwright-core is not installed in tests/page"
cd "$here"
exec node --test --test-concurrency=1 "$@" "$here"/*.test.mjs
