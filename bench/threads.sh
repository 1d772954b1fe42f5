#!/usr/bin/env bash
# The parallel stream on 1, 4, 8 and 16 threads at the default size (N 500) and at N 20,000:
# milliseconds a sweep of velmora-stream-bench, with the machine's load average before and after
# each size. Builds build-bench (Release); with --regions, build-bench-regions
# (-DVELMORA_REGION_PROFILE=ON) and, after each figure, the sweep's parallel regions: their
# calls, time and waits, and the time outside them. Other arguments go to velmora-stream-bench;
# one of --threads, --N, --reps, --sweeps or --allocation given replaces its default here.
# NINJA_JOBS=3 limits the build's jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
extra=()
args=()
for arg in "$@"; do
  if [[ $arg == --regions ]]; then
    build="$root/build-bench-regions"
    extra=(-DVELMORA_REGION_PROFILE=ON)
  fi
  args+=("$arg")
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF \
  "${extra[@]}" >/dev/null
ninja -C "$build" ${NINJA_JOBS:+-j "$NINJA_JOBS"} velmora-stream-bench >/dev/null
# Is option $1 among the other arguments?
given() {
  local option=$1 arg
  shift
  for arg in "$@"; do [[ $arg == "$option" ]] && return 0; done
  return 1
}
defaults=()
for pair in "--threads 1 4 8 16" "--N 500 20000" "--reps 5" "--sweeps 3" "--allocation conditional"; do
  read -r -a words <<<"$pair"
  given "${words[0]}" "$@" || defaults+=("${words[@]}")
done
echo "load before: $(uptime)"
"$build/bench/velmora-stream-bench" --parallel-only "${defaults[@]}" "${args[@]}"
echo "load after: $(uptime)"
