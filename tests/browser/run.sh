#!/usr/bin/env bash
# Browser tests of the page in Debian's chromium (headless, driven by playwright-core):
#  0. the page's contract file against the server's service declaration (no browser);
#  1. against the fake server (smoke.test.mjs, and follow.test.mjs: two pages, a long list), no root needed;
#  2. against the real server in the network lab with simulated switches (lab.test.mjs):
#     lab_runner.py builds the lab, starts the switches and the installed VantaServer
#     (VANTA_BUILD_DIR, default build/; VANTA_INSTALL_DIR, default install/), runs the
#     tests and takes it all down again. It needs root; without root it is skipped.
#     When VANTA_URL and VANTA_LAB_CTL already describe a running lab, that one is used.
#     Then, each in a lab of its own: two pages and the CLI at once (multi.test.mjs), and
#     the Plans tab with its jobs (plans.test.mjs).
# Screenshots go to tests/browser/out/.
set -uo pipefail
cd "$(dirname "$0")"
ROOT=$(cd ../.. && pwd)

[ -x /usr/bin/chromium ] || { echo "browser tests: /usr/bin/chromium is missing (apt-get install chromium)"; exit 1; }
command -v npm >/dev/null || { echo "browser tests: npm is missing (apt-get install npm)"; exit 1; }

# The fake server serves the page with the pinned jQuery, as the installation does.
(cd ../../web && npm ci --no-audit --no-fund --loglevel=error) || exit 1
npm ci --no-audit --no-fund --loglevel=error || exit 1

status=0
echo "--- the page's contract against the service declaration"
node --test contract.test.mjs || status=1

echo "--- browser tests against the fake server"
node --test --test-concurrency=1 --test-timeout=300000 smoke.test.mjs || status=1

echo "--- two pages against the fake server (event stream, switch list, upgrade owner)"
node --test --test-concurrency=1 --test-timeout=300000 follow.test.mjs || status=1

echo "--- browser tests against the real server in the lab"
if [ -n "${VANTA_URL:-}" ] && [ -n "${VANTA_LAB_CTL:-}" ]; then
  echo "page: ${VANTA_URL}"
  node --test --test-concurrency=1 --test-timeout=900000 lab.test.mjs || status=1
elif [ "$(id -u)" != 0 ]; then
  echo "browser tests in the lab SKIPPED: they need root (the lab is made of network namespaces)"
else
  VANTA_BUILD_DIR=${VANTA_BUILD_DIR:-$ROOT/build} VANTA_INSTALL_DIR=${VANTA_INSTALL_DIR:-$ROOT/install} \
    /usr/bin/python3 lab_runner.py || status=1
  echo "--- two pages and the CLI at once against the real server in the lab"
  VANTA_BUILD_DIR=${VANTA_BUILD_DIR:-$ROOT/build} VANTA_INSTALL_DIR=${VANTA_INSTALL_DIR:-$ROOT/install} \
    /usr/bin/python3 lab_runner.py --multi || status=1
  echo "--- the Plans tab: a plan, its job and its undo against the real server in the lab"
  VANTA_BUILD_DIR=${VANTA_BUILD_DIR:-$ROOT/build} VANTA_INSTALL_DIR=${VANTA_INSTALL_DIR:-$ROOT/install} \
    /usr/bin/python3 lab_runner.py --plans || status=1
fi
exit $status
