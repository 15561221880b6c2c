#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs each from its seed corpus
# fuzz/corpus/NAME for a bounded number of inputs: fuzz.sh [RUNS] (default
# 100000, -1 for no limit). Settings from the environment:
#   FUZZ_MAX_TIME=S     stop each target after S seconds as well (default 20)
#   FUZZ_TARGETS="a b"  only these targets (names without _fuzz)
#   FUZZ_JOBS=N         run N targets at once (default 1)
#   FUZZ_KEEP=1         keep the inputs found in BUILD/fuzz-corpus/NAME and
#                       start from them next time (for long runs by hand)
#   VANTA_FUZZ_BUILD    build folder (default build-fuzz)
#   FUZZ_BUILD_ONLY=1   build the targets and stop
# A longer run of every target: FUZZ_KEEP=1 FUZZ_MAX_TIME=1800 bash scripts/fuzz.sh -1
# Inputs that crash are kept in BUILD/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${1:-100000}
MAX_TIME=${FUZZ_MAX_TIME:-20}
JOBS=${FUZZ_JOBS:-1}
BUILD=${VANTA_FUZZ_BUILD:-build-fuzz}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac

all=()
for src in fuzz/*_fuzz.cpp; do all+=("$(basename "$src" .cpp)"); done
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=()
  for t in $FUZZ_TARGETS; do targets+=("${t%_fuzz}_fuzz"); done
else
  targets=("${all[@]}")
fi

# Only the fuzz programs are built: the tests and tools are not needed here.
# A folder already configured for fuzzing (the test command's sanitizer
# build) is taken as it is.
if ! grep -q '^VANTA_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DVANTA_FUZZ=ON -DVANTA_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]}" >"$BUILD/fuzz-build.log" 2>&1; then
  tail -60 "$BUILD/fuzz-build.log"
  exit 1
fi
[ "${FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

# Scratch space in memory where there is some: targets that write files for
# every input would otherwise wait for the disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then work=$(mktemp -d -p /dev/shm); else work=$(mktemp -d); fi
trap 'rm -rf "$work"' EXIT
artifacts=$BUILD/fuzz-artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {   # run_one NAME: 0 when the target found nothing
  local prog=$1 name=${1%_fuzz} corpus seeds=fuzz/corpus/${1%_fuzz}
  if [ "${FUZZ_KEEP:-0}" = 1 ]; then
    corpus=$BUILD/fuzz-corpus/$name
  else
    corpus=$work/corpus-$name
  fi
  mkdir -p "$corpus" "$work/run-$name"
  [ -d "$seeds" ] || seeds=
  # New inputs go to the first folder; the seeds are only read. Each target
  # runs in a scratch folder of its own: some operations read or write files
  # relative to the current directory.
  local t0=$SECONDS
  if (cd "$work/run-$name" && "$BUILD/fuzz/$prog" -runs="$RUNS" -max_total_time="$MAX_TIME" \
        -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$name-" "$corpus" ${seeds:+"$ROOT/$seeds"} \
        >"$work/$name.log" 2>&1); then
    echo "fuzz $name: $(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$work/$name.log" | grep -oE '[0-9]+$' || echo '?') inputs," \
         "$(grep -oE 'stat::peak_rss_mb: *[0-9]+' "$work/$name.log" | grep -oE '[0-9]+$' || echo '?') MB," \
         "$((SECONDS - t0)) s, nothing found"
    return 0
  fi
  echo "fuzz $name: FAILED (input kept in $artifacts)"
  grep -v '^#[0-9]' "$work/$name.log" | tail -60
  return 1
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 0.2; done
  ( if run_one "$t"; then r=0; else r=1; fi; echo $r >"$work/${t%_fuzz}.rc" ) &
done
wait
status=0
for t in "${targets[@]}"; do
  [ "$(cat "$work/${t%_fuzz}.rc" 2>/dev/null)" = 0 ] || status=1
done
exit $status
