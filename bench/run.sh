#!/usr/bin/env bash
# Builds the program and the benchmark in build-bench (Release, no sanitizers) and runs the
# benchmark on CPUs 0 and 1, the size of the machines the program is meant for. Arguments go to
# velmora-bench (see velmora-bench --help).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" velmora velmora-bench >/dev/null
exec taskset -c 0,1 "$build/bench/velmora-bench" "$@"
