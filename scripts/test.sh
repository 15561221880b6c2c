#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit tests, the
# end-to-end tests in network namespaces, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, bounded fuzzing and the browser tests.
# VANTA_TEST_QUICK=1 skips the sanitizer, fuzz and browser stages.
# The end-to-end tests run in VANTA_TEST_WORKERS parallel workers (default 6),
# each in a lab of its own (VLAB_PREFIX, default "vlab-", plus "w0-", "w1-",
# ...); the tests marked serial run beside them, one after another.
# The sanitizer build runs at low priority while the plain tests run: those mostly wait on timers and the network, so the two overlap
# instead of one waiting for the other; the browser tests run beside the
# sanitizer's tests the same way. Each stage prints how long it took.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PY=/usr/bin/python3
OUT=$ROOT/out
mkdir -p "$OUT"
PASSED=0
FAILED=0
STAGES_FAILED=()

bash scripts/install-deps.sh || { echo "dependency installation failed"; exit 1; }

count_ctest() {   # adds the counts of a ctest log
  local log=$1 total failed
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -1)
  failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  PASSED=$((PASSED + ${total:-0} - ${failed:-0}))
  FAILED=$((FAILED + ${failed:-0}))
}
count_pytest() {  # adds the counts of a pytest log
  local log=$1 line p f e
  line=$(grep -E '^(=+ )?[0-9]+ (passed|failed|error|skipped).* in [0-9.]+s' "$log" | tail -1)
  p=$(echo "$line" | grep -oE '[0-9]+ passed' | grep -oE '[0-9]+'); f=$(echo "$line" | grep -oE '[0-9]+ failed' | grep -oE '[0-9]+')
  e=$(echo "$line" | grep -oE '[0-9]+ error' | grep -oE '[0-9]+')
  PASSED=$((PASSED + ${p:-0})); FAILED=$((FAILED + ${f:-0} + ${e:-0}))
}
check_reports() { # check_reports DIR: fails when a sanitizer wrote a report there
  local f found=0
  for f in "$1"/*; do
    [ -f "$f" ] || continue
    found=1
    echo "--- $f"
    head -80 "$f"
  done
  [ $found = 0 ] && echo "no sanitizer report"
  [ $found = 0 ]
}
count_node() {    # adds the counts of node's test runner (TAP summary)
  local log=$1 p f
  p=$(grep -E '^# pass [0-9]+' "$log" | awk '{s+=$3} END {print s+0}')
  f=$(grep -E '^# fail [0-9]+' "$log" | awk '{s+=$3} END {print s+0}')
  PASSED=$((PASSED + p)); FAILED=$((FAILED + f))
}
TIMES=()
stage() {         # stage NAME COMMAND...: runs it, logs it, remembers failures
  local name=$1 t0=$SECONDS; shift
  echo "=== $name"
  if ! "$@" 2>&1 | tee "$OUT/$name.log"; then STAGES_FAILED+=("$name"); fi
  TIMES+=("$name $((SECONDS - t0)) s")
}
BG_PID=
# The sanitizer build is made with clang and holds the fuzz targets too: one
# instrumented build serves the sanitizer stages and the fuzzing.
background_build() {
  nice -n 15 env CC=clang CXX=clang++ CMAKE_ARGS="-DVANTA_SANITIZE=ON -DVANTA_FUZZ=ON" \
    bash scripts/build.sh build-asan install-asan
}
BG_STATUS=0
show_background_build() { cat "$OUT/build-background.log"; return "$BG_STATUS"; }
run_pytest() {    # run_pytest BUILD INSTALL ARGS... (the log lists the slowest tests)
  local build=$1 install=$2; shift 2
  VANTA_BUILD_DIR=$ROOT/$build VANTA_INSTALL_DIR=$ROOT/$install $PY -m pytest -q -p no:cacheprovider --durations=15 "$@"
}
WORKERS=${VANTA_TEST_WORKERS:-6}

# The layer rule's test compiles the server's sources again in a scratch
# copy of the tree: through ccache, with paths taken relative to the tree and
# the build folder left out of the key, it takes this build's objects instead
# of compiling them anew (the processors are what the whole command waits on).
export CCACHE_DIR=$OUT/ccache CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
LAUNCH="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
command -v ccache >/dev/null || LAUNCH=
# With the unit tests, also in a folder scripts/run.sh configured without them.
stage build env CMAKE_ARGS="-DVANTA_TESTS=ON $LAUNCH" bash scripts/build.sh build install
[ -x build/VantaServer ] || { echo "0 passed, 1 failed"; exit 1; }
if [ "${VANTA_TEST_QUICK:-0}" != 1 ]; then
  background_build >"$OUT/build-background.log" 2>&1 &
  BG_PID=$!
fi
# The layer rule's test builds a scratch copy of the tree (the server, the
# package): the longest unit test by far, and all compiling. It runs in the
# background at low priority while the other tests, which mostly wait, run;
# its stage shows its log later.
nice -n 10 ctest --test-dir build --output-on-failure -L build >"$OUT/layer-rule-background.log" 2>&1 &
LAYER_PID=$!
LAYER_STATUS=0
show_layer_rule() { cat "$OUT/layer-rule-background.log"; return "$LAYER_STATUS"; }
stage unit ctest --test-dir build --output-on-failure -j2 -LE build
count_ctest "$OUT/unit.log"
# The serial tests share the machine's service user and package with nothing
# the parallel workers touch (those run in labs of their own): they run
# beside them, in a lab of their own too, and their stage shows the log.
VLAB_PREFIX=vser- run_pytest build install tests/e2e -m serial >"$OUT/e2e-serial-background.log" 2>&1 &
SERIAL_PID=$!
SERIAL_STATUS=0
show_serial() { cat "$OUT/e2e-serial-background.log"; return "$SERIAL_STATUS"; }
stage e2e run_pytest build install tests/e2e -n "$WORKERS" -m "not serial"
count_pytest "$OUT/e2e.log"
wait "$SERIAL_PID" || SERIAL_STATUS=$?
stage e2e-serial show_serial
count_pytest "$OUT/e2e-serial.log"
# The layer rule's result, before run.sh reconfigures build/ below.
wait "$LAYER_PID" || LAYER_STATUS=$?
stage layer-rule show_layer_rule
count_ctest "$OUT/layer-rule.log"
# The README's first command as a user runs it (it reconfigures build/
# without the unit tests, which have run by now).
stage readme run_pytest build install tests/firstday
count_pytest "$OUT/readme.log"

if [ "${VANTA_TEST_QUICK:-0}" != 1 ]; then
  wait "$BG_PID" || BG_STATUS=$?
  stage build-asan show_background_build
  # The browser tests use the plain build and a lab of their own: they run in
  # the background beside the sanitizer's tests (both mostly wait; started
  # beside the sanitizer build, chromium slowed it by minutes), and their
  # stage shows the log afterwards.
  bash tests/browser/run.sh >"$OUT/browser-background.log" 2>&1 &
  BROWSER_PID=$!
  BROWSER_STATUS=0
  show_browser() { cat "$OUT/browser-background.log"; return "$BROWSER_STATUS"; }
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The layer rule's test builds a scratch tree of its own: once is enough.
  stage unit-asan ctest --test-dir build-asan --output-on-failure -j2 -LE build
  count_ctest "$OUT/unit-asan.log"
  # The servers and simulators the end-to-end tests start write their
  # sanitizer reports to files: the tests swallow their output.
  SAN_DIR=$OUT/sanitizer
  rm -rf "$SAN_DIR"
  mkdir -p "$SAN_DIR"
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$SAN_DIR/asan" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$SAN_DIR/ubsan" \
    stage e2e-asan run_pytest build-asan install-asan tests/e2e -n "$WORKERS" -m "not slow and not serial"
  count_pytest "$OUT/e2e-asan.log"
  wait "$BROWSER_PID" || BROWSER_STATUS=$?
  stage browser show_browser
  count_node "$OUT/browser.log"
  # The serial tests use the machine's own service user: after the browser's lab.
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$SAN_DIR/asan" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$SAN_DIR/ubsan" \
    stage e2e-asan-serial run_pytest build-asan install-asan tests/e2e -m "serial and not slow"
  count_pytest "$OUT/e2e-asan-serial.log"
  stage sanitizer-reports check_reports "$SAN_DIR"
  if [ -f scripts/fuzz.sh ]; then
    stage fuzz env FUZZ_JOBS=2 VANTA_FUZZ_BUILD=build-asan bash scripts/fuzz.sh
  fi
fi

for t in "${TIMES[@]}"; do echo "stage time: $t"; done
echo "total: $SECONDS s"
for s in "${STAGES_FAILED[@]}"; do echo "stage failed: $s"; done
if [ ${#STAGES_FAILED[@]} -gt 0 ] && [ "$FAILED" = 0 ]; then FAILED=${#STAGES_FAILED[@]}; fi
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ] && [ ${#STAGES_FAILED[@]} = 0 ]
