#!/usr/bin/env bash
# The page tests: headless Chromium (Debian's /usr/bin/chromium) driven by playwright-core.
#   tests/ui/run.sh install   install the pinned npm packages (needs the npm registry)
#   tests/ui/run.sh [FILE...] run the tests (loopback only; screenshots go to artifacts/)
# The real-program test uses build/src/app/quillon, or QUILLON_BIN when set.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
export npm_config_cache="${npm_config_cache:-$HOME/.cache/quillon-npm}"

if [[ "${1:-}" == install ]]; then
    exec npm ci --no-audit --no-fund --loglevel=error
fi
if [[ ! -d node_modules/playwright-core ]]; then
    echo "tests/ui: npm packages missing; run: bash tests/ui/run.sh install" >&2
    exit 1
fi
if (($#)); then
    exec node --test "$@"
fi
exec node --test tests/*.test.js
