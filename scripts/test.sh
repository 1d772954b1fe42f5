#!/usr/bin/env bash
# Runs each fuzz program for 20 seconds from a fixed seed (scripts/fuzz.sh), then builds the program and its tests
# with g++ under AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole suite, then
# builds them with clang++ (optimised, no sanitizers) and runs the suite again, so that the code
# stays correct C++ for both compilers.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir="$root/build-test"
clang_dir="$root/build-test-clang"

bash "$root/scripts/fuzz.sh" 20 1
VELMORA_INSTALL=0 bash "$root/scripts/setup.sh" "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600)

CXX=clang++ VELMORA_INSTALL=0 bash "$root/scripts/setup.sh" "$clang_dir" -DCMAKE_BUILD_TYPE=Release
(cd "$clang_dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
