#!/usr/bin/env bash
# ThreadSanitizer run of the engine's threaded parts, on demand (too slow for
# every CI run): builds the server and its tests with -DVANTA_TSAN=ON, runs the
# unit tests that start threads, then a short end-to-end run against that
# installation, and fails when any program printed a ThreadSanitizer report.
#   tsan.sh [BUILD_DIR [INSTALL_DIR]]      defaults build-tsan, install-tsan
#   TSAN_UNIT="NAMES" unit test programs tests/unit/NAME_test (default: every one)
#   TSAN_E2E="FILES"  end-to-end test files (default below)
# Needs root for the namespace tests, like scripts/test.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build-tsan}
PREFIX=${2:-install-tsan}
# Every unit test program: most modules run on threads of their own or are
# called from several (the state, the history, the event ring, the limits).
# A name without a program is skipped.
ALL_UNIT=$(cd tests/unit && ls ./*_test.cpp | sed 's|^\./||; s|_test\.cpp$||' | tr '\n' ' ')
UNIT=${TSAN_UNIT:-$ALL_UNIT}
# Every threaded module of the server end to end: the listener and its
# readers, the state and the history (its page readers), the event stream and
# the push channel, the limits, the monitor and traps, the upgrade, the CLI's
# clients, the users file's reread and the sessions, the job runner, the stop.
E2E=${TSAN_E2E:-tests/e2e/test_malformed.py tests/e2e/test_host.py tests/e2e/test_state.py tests/e2e/test_history.py
  tests/e2e/test_events.py tests/e2e/test_push.py tests/e2e/test_limits.py tests/e2e/test_monitor.py
  tests/e2e/test_upgrade.py tests/e2e/test_cli.py tests/e2e/test_cli_exit.py tests/e2e/test_accounts.py
  tests/e2e/test_console.py tests/e2e/test_plans.py tests/e2e/test_upgrade_jobs.py tests/e2e/test_exit.py}

CMAKE_ARGS="-DVANTA_TSAN=ON ${CMAKE_ARGS:-}" bash scripts/build.sh "$BUILD" "$PREFIX" || exit 1

# Every TSan report of every program goes to its own file here, so that
# reports from servers whose output a test swallows are counted too.
REPORTS=$ROOT/$BUILD/tsan-reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export TSAN_OPTIONS="log_path=$REPORTS/tsan second_deadlock_stack=1 halt_on_error=0 ${TSAN_OPTIONS:-}"

status=0
echo "=== tsan unit"
for name in $UNIT; do
  exe=$ROOT/$BUILD/tests/unit_${name}_test
  [ -x "$exe" ] || continue
  if (cd "$ROOT/$BUILD/tests" && "$exe" --gtest_brief=1 >"$REPORTS/../unit_$name.log" 2>&1); then
    echo "unit_${name}_test: passed"
  else
    echo "unit_${name}_test: FAILED"
    tail -40 "$REPORTS/../unit_$name.log"
    status=1
  fi
done
echo "=== tsan e2e ($E2E)"
# shellcheck disable=SC2086
VANTA_BUILD_DIR=$ROOT/$BUILD VANTA_INSTALL_DIR=$ROOT/$PREFIX VLAB_PREFIX=${VLAB_PREFIX:-vts-} \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "${TSAN_WORKERS:-2}" -m "not slow and not serial" $E2E || status=1

reports=$(find "$REPORTS" -type f | wc -l)
if [ "$reports" -gt 0 ]; then
  echo "=== $reports ThreadSanitizer report file(s) in $REPORTS:"
  grep -h -A12 "WARNING: ThreadSanitizer" "$REPORTS"/* | head -200
  status=1
else
  echo "=== no ThreadSanitizer report"
fi
exit $status
