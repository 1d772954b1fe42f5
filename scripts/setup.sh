#!/usr/bin/env bash
# Installs what the build needs from Debian's packages when it is missing, then configures and
# builds, installs the programs (velmora, velmora-init, velmora-simulate, velmora-summary,
# velmora-report) into PREFIX/bin (PREFIX /usr/local as root, else ~/.local; VELMORA_PREFIX
# chooses another), and installs the R package of R-package/ (into R's site library as root, else
# into the user's library R_LIBS_USER), which records PREFIX/bin, so that R finds velmora-summary
# there without a change of the PATH. Idempotent: a second run installs nothing and rebuilds only
# what changed.
#
# Usage: scripts/setup.sh [--packages LIST] [BUILD_DIR] [extra cmake arguments...]
#   --packages LIST  also install the Debian packages named in the file LIST (one a line; blank
#                    lines and lines starting with # are ignored), for instance the R packages of
#                    bench/realdata/packages.txt
# VELMORA_BUILD_TARGETS, when set, names the targets to build (all of them otherwise).
# VELMORA_INSTALL=0 builds only: the programs and the R package are not installed (the test and
# tidy builds, whose tests use the build's own programs and R library).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build's packages; clang and its runtime libraries (libFuzzer, the sanitizers) for the fuzz
# programs; clang-tidy, which checks the sources (scripts/tidy.sh); then those of the workflow
# (workflow/) and its test: Snakemake, and Slurm with munge, which the test starts itself.
packages=(g++ cmake ninja-build libgsl-dev libgtest-dev libcli11-dev libcsv-dev librandom123-dev zlib1g-dev
  clang libclang-rt-14-dev clang-tidy
  python3 snakemake slurm-wlm slurmctld slurmd slurm-client munge)
# R and the packages of the R package velmora and its report (pandoc writes the HTML page;
# roxygen2 writes its help pages), and the browser test of the report: Chromium, ChromeDriver,
# Selenium and PIL for Debian's Python 3, and pandas for the README's Python lines.
packages+=(r-base-core r-cran-posterior r-cran-bayesplot r-cran-ggplot2 r-cran-rmarkdown r-cran-knitr
  pandoc r-cran-testthat r-cran-coda r-cran-loo r-cran-roxygen2 chromium chromium-driver python3-selenium
  python3-pil python3-pandas)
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

install=1
if [ -n "${VELMORA_BUILD_TARGETS:-}" ] || [ "${VELMORA_INSTALL:-1}" = 0 ]; then install=0; fi

# The programs, as cmake --install puts them.
if [ "$install" = 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    prefix=${VELMORA_PREFIX:-/usr/local}
  else
    prefix=${VELMORA_PREFIX:-"$HOME/.local"}
  fi
  cmake --install "$build_dir" --prefix "$prefix" >"$build_dir/install.log" || {
    cat "$build_dir/install.log" >&2
    exit 1
  }
  echo "Programs installed in $prefix/bin"
  case ":$PATH:" in
    *":$prefix/bin:"*) ;;
    *) echo "($prefix/bin is not on the PATH: call the programs by their full path, or add it)" ;;
  esac
fi

# The R package, for library(velmora) in any R session (velmora-report uses the copy that the
# build installs into BUILD_DIR/R-library). Installed again only when its source changed.
if [ "$install" = 1 ]; then
  source_hash=$(cd "$root" && find R-package -type f -print0 | sort -z | xargs -0 md5sum | md5sum)
  if [ "$(id -u)" -eq 0 ]; then
    library=$(Rscript -e 'cat(c(.Library.site, .libPaths())[1])')
  else
    library=$(Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
    mkdir -p "$library"
  fi
  stamp="$build_dir/R-package-installed"
  if [ ! -f "$library/velmora/DESCRIPTION" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$source_hash $library $prefix" ]; then
    echo "Installing the R package velmora into $library"
    VELMORA_PROGRAMS="$prefix/bin" R CMD INSTALL --no-multiarch --library="$library" "$root/R-package" \
      >"$build_dir/R-package-install.log" 2>&1 || {
      cat "$build_dir/R-package-install.log" >&2
      exit 1
    }
    echo "$source_hash $library $prefix" >"$stamp"
  fi
fi
