#!/usr/bin/env bash
# Builds the program, its companion tools and the scaling benchmark in build-bench (Release, no
# sanitizers) and runs the benchmark on CPUs 0 and 1, as bench/run.sh does. Arguments go to
# velmora-scaling (see velmora-scaling --help; --full for the large sizes).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" velmora velmora-simulate velmora-init velmora-scaling >/dev/null
exec taskset -c 0,1 "$build/bench/velmora-scaling" "$@"
