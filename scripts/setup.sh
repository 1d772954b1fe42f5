#!/usr/bin/env bash
# Installs what the build needs from Debian's packages when it is missing, then configures and
# builds. Idempotent: a second run installs nothing and rebuilds only what changed.
#
# Usage: scripts/setup.sh [--packages LIST] [BUILD_DIR] [extra cmake arguments...]
#   --packages LIST  also install the Debian packages named in the file LIST (one a line; blank
#                    lines and lines starting with # are ignored), for instance the R packages of
#                    bench/realdata/packages.txt
# VELMORA_BUILD_TARGETS, when set, names the targets to build (all of them otherwise).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build's packages; clang and its runtime libraries (libFuzzer, the sanitizers) for the fuzz
# programs; clang-tidy, which checks the sources (scripts/tidy.sh); then those of the workflow
# (workflow/) and its test: Snakemake, and Slurm with munge, which the test starts itself.
packages=(g++ cmake ninja-build libgsl-dev libgtest-dev libcli11-dev libcsv-dev
  clang libclang-rt-14-dev clang-tidy
  python3 snakemake slurm-wlm slurmctld slurmd slurm-client munge)
if [ "${1:-}" = "--packages" ]; then
  [ -r "${2:-}" ] || { echo "setup: --packages needs a readable file, not '${2:-}'" >&2; exit 1; }
  while read -r line; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [ -n "$line" ] && packages+=("$line")
  done <"$2"
  shift 2
fi
build_dir=${1:-"$root/build"}
shift || true

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "setup: need root or sudo to install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
targets=()
for target in ${VELMORA_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
