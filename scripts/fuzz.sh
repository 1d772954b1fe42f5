#!/usr/bin/env bash
# Builds the fuzz programs of fuzz/ with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for SECONDS seconds (default 60),
# starting from its seed corpus in fuzz/corpus/<target>/. A crash, a hang, a leak or a sanitizer
# report fails the run, and the input that found it is copied to fuzz/regressions/<target>/,
# which the test suite replays: commit it with the fix. With SEED, libFuzzer's own random choices
# start from it (the test suite's run passes one, so that two runs on the same machine mostly try
# the same inputs; the inputs tried in a given time still depend on the machine's speed).
#
# Usage: scripts/fuzz.sh [SECONDS [SEED]]
set -euo pipefail

seconds=${1:-60}
seed=${2:-}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-fuzz"
targets=(numbers options startingstate csvtable columntypes records)

fuzz_programs=()
for target in "${targets[@]}"; do fuzz_programs+=("fuzz_$target"); done
CXX=clang++ VELMORA_BUILD_TARGETS="${fuzz_programs[*]}" bash "$root/scripts/setup.sh" "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF

status=0
for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$work/artifacts/")
  if [ -n "$seed" ]; then options+=(-seed="$seed"); fi
  if [ -f "$root/fuzz/$target.dict" ]; then options+=(-dict="$root/fuzz/$target.dict"); fi
  if "$build/fuzz/fuzz_$target" "${options[@]}" "$work/corpus" "$root/fuzz/corpus/$target" \
    >"$work/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "fuzz $target: ${runs:-?} inputs in ${seconds} s, no fault"
  else
    status=1
    mkdir -p "$root/fuzz/regressions/$target"
    cp "$work/artifacts/"* "$root/fuzz/regressions/$target/" 2>/dev/null || true
    tail -n 60 "$work/log"
    echo "fuzz $target: FAULT; the input is kept in fuzz/regressions/$target/" >&2
  fi
done
exit "$status"
