#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded number of
# inputs from its seed corpus: fuzz.sh [RUNS] (default 20000). For a longer run
# of one target: build-fuzz/fuzz/NAME_fuzz -max_total_time=600 fuzz/corpus/NAME
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-20000}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVANTA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  corpus=$work/$name
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  echo "fuzz $name: $RUNS inputs"
  # Targets run in a scratch folder: some operations read or write files
  # relative to the current directory.
  if ! (cd "$work" && "$OLDPWD/$target" -runs="$RUNS" -max_len=4096 -timeout=10 "$corpus" >"$work/$name.log" 2>&1); then
    tail -40 "$work/$name.log"
    status=1
  else
    grep -E '^Done|stat::number_of_executed_units' "$work/$name.log" | tail -1 || true
  fi
done
exit $status
