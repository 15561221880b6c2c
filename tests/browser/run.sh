#!/usr/bin/env bash
# Browser tests of the page in Debian's chromium (headless, driven by playwright-core):
# always against the fake server (smoke.test.mjs); also against the real server in the
# lab when VANTA_URL and VANTA_LAB_CTL describe it (lab.test.mjs, see its header).
# Screenshots go to tests/browser/out/.
set -euo pipefail
cd "$(dirname "$0")"

[ -x /usr/bin/chromium ] || { echo "browser tests: /usr/bin/chromium is missing (apt-get install chromium)"; exit 1; }
command -v npm >/dev/null || { echo "browser tests: npm is missing (apt-get install npm)"; exit 1; }

# The fake server serves the page with the pinned jQuery, as the installation does.
(cd ../../web && npm ci --no-audit --no-fund --loglevel=error)
npm ci --no-audit --no-fund --loglevel=error

files=(smoke.test.mjs)
if [ -n "${VANTA_URL:-}" ] && [ -n "${VANTA_LAB_CTL:-}" ]; then
  files+=(lab.test.mjs)
  echo "page: ${VANTA_URL%/}/tools/js_client/index.html"
fi
exec node --test --test-concurrency=1 --test-timeout=900000 "${files[@]}"
