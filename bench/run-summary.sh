#!/usr/bin/env bash
# Builds velmora-summary-bench in build-bench (Release, no sanitizers) and runs it on one CPU.
# Arguments go to velmora-summary-bench (see velmora-summary-bench --help).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" velmora-summary-bench >/dev/null
exec taskset -c 0 "$build/bench/velmora-summary-bench" "$@"
