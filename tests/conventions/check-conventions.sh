#!/usr/bin/env bash
# Every program of the build through the table of conventions of the README ("The programs'
# conventions"): --help and --version answer with status 0 whatever else is given; a usage error
# (an unknown option, an option given twice or without its value, a bad value, a missing required
# option) is status 2 with nothing on standard output and one line on standard error that names
# the option and ends "see --help", found before anything else; a failure is status 1 with its
# message on standard error. velmora-predict is checked when the build has it, and
# velmora-report's --model form (a report of a set of models) on its own.
#
# Usage: tests/conventions/check-conventions.sh BUILD_DIR
set -uo pipefail

build=$(cd "$1" && pwd)
work="$build/tests/conventions"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
failures=0
checked=0

# check PROGRAM CASE STATUS OUT ERR ARGS...: OUT and ERR are extended regular expressions that a
# line of standard output and of standard error must match ("" for nothing at all, "*" for
# anything: a failure may have shown progress first); a usage error is one line.
check() {
  local program=$1 case=$2 status=$3 out=$4 err=$5
  shift 5
  local path=${programs[$program]}
  "$path" "$@" >out.txt 2>err.txt </dev/null
  local got=$?
  local problems=()
  [ "$got" -eq "$status" ] || problems+=("status $got, not $status")
  if [ "$out" = "*" ]; then
    :
  elif [ -z "$out" ]; then
    [ ! -s out.txt ] || problems+=("standard output is not empty")
  else
    grep -qE "$out" out.txt || problems+=("standard output does not match /$out/")
  fi
  if [ -z "$err" ]; then
    [ ! -s err.txt ] || problems+=("standard error is not empty")
  else
    [ "$status" -ne 2 ] || [ "$(wc -l <err.txt)" -eq 1 ] || problems+=("standard error is not one line")
    grep -qE "$err" err.txt || problems+=("standard error does not match /$err/")
  fi
  checked=$((checked + 1))
  if ((${#problems[@]} > 0)); then
    failures=$((failures + 1))
    printf 'FAIL %s, %s: %s %s\n' "$program" "$case" "$program" "$*"
    printf '  %s\n' "${problems[@]}"
    sed 's/^/  out: /' out.txt | head -n 3
    sed 's/^/  err: /' err.txt | head -n 3
  else
    printf 'ok   %s, %s\n' "$program" "$case"
  fi
}

declare -A programs=(
  [velmora]="$build/src/velmora"
  [velmora-init]="$build/tools/velmora-init"
  [velmora-summary]="$build/tools/velmora-summary"
  [velmora-simulate]="$build/tools/velmora-simulate"
  [velmora-report]="$build/tools/velmora-report"
)
[ -x "$build/tools/velmora-predict" ] && programs[velmora-predict]="$build/tools/velmora-predict"

usage() { # PROGRAM OPTION: the usage error's line, naming OPTION; velmora's start "Error"
  if [ "$1" = velmora ]; then
    printf '^Error.*%s.*see --help$' "$2"
  else
    printf '^%s: .*%s.*see --help$' "$1" "$2"
  fi
}
# For each program, an option of one value, a bad value of an option, and a call that fails on
# a missing input: the cases that differ between the programs.
declare -A single=([velmora]=--seed [velmora-init]=--G [velmora-summary]=--seed
  [velmora-simulate]=--N [velmora-report]=--truth-dir)
declare -A bad=([velmora]="--Burnin many" [velmora-init]="--G three" [velmora-summary]="--threads 0"
  [velmora-simulate]="--N many" [velmora-report]="--pool some")
declare -A failing=([velmora]="--input-dir missing/Input --output-dir out"
  [velmora-init]="--data missing.txt --run-dir run" [velmora-summary]="missing-run"
  [velmora-simulate]="--output-dir /proc/none" [velmora-report]="missing-run")
# A required option that the unknown option comes before.
declare -A partial=([velmora]="" [velmora-init]="--data Y.txt" [velmora-summary]=""
  [velmora-simulate]="" [velmora-report]="")

for program in $(printf '%s\n' "${!programs[@]}" | sort); do
  version_re="^$program [0-9]+\.[0-9]+\.[0-9]+"
  check "$program" "--help with an unknown option" 0 '[Uu]sage' '' --bogus --help
  check "$program" "--version with an unknown option" 0 "$version_re" '' --bogus --version
  check "$program" "--version after --help's neighbour" 0 "$version_re" '' --version
  # shellcheck disable=SC2086
  check "$program" "unknown option before anything else" 2 '' "$(usage "$program" --bogus)" \
    ${partial[$program]:-} --bogus
  check "$program" "unknown option of the form --name=value" 2 '' "$(usage "$program" --bogus)" \
    --bogus=1
  option=${single[$program]:-}
  if [ -z "$option" ]; then
    # A program of another developer: its first option of one value, from its help.
    option=$("${programs[$program]}" --help | grep -oE -- '--[A-Za-z][A-Za-z_-]* (TEXT|INT|UINT|FLOAT)' \
      | grep -vE -- '--(help|version)' | head -n 1 | cut -d' ' -f1)
  fi
  if [ -n "$option" ]; then
    check "$program" "repeated option" 2 '' "$(usage "$program" "$option")" "$option" 1 "$option" 2
    check "$program" "option without its value" 2 '' "$(usage "$program" "$option")" "$option"
  fi
  if [ -n "${bad[$program]:-}" ]; then
    # shellcheck disable=SC2086
    check "$program" "bad value" 2 '' "$(usage "$program" "${bad[$program]%% *}")" ${bad[$program]}
  fi
  if [ -n "${failing[$program]:-}" ]; then
    # shellcheck disable=SC2086
    check "$program" "failure on a missing input" 1 '*' '.' ${failing[$program]}
  fi
done

# velmora-report's other form, the report of a set of models (--model NAME=RUN_DIRS per model),
# parses its own arguments: each case, the option its usage error names, and its arguments.
while IFS='|' read -r case option args; do
  # shellcheck disable=SC2086
  check velmora-report "--model form: $case" 2 '' "$(usage velmora-report "$option")" $args
done <<'CASES'
unknown option|--bogus|--model a=run1 --bogus
option without its value|--model|--model
value without a name or run folders|--model|--model run1
model given twice|--model a|--model a=run1 --model a=run2
output given twice|-o|--model a=run1 -o a.html -o b.html
models and a results folder|--model|--model a=run1 results
CASES
check velmora-report "--model form: failure on a missing input" 1 '*' '.' \
  --model a=missing-run --model b=missing-run

echo "$((checked - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
