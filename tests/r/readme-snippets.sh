#!/usr/bin/env bash
# The README's snippets, run as a reader would: the shell commands that run in seconds (the types
# guess and the start of "From a CSV table", whose printed velmora command is then run as printed;
# velmora-summary of "Reading the results" on two chains; velmora-report of "The report";
# cmake --install of "Installing", into a home folder of its own), the R lines of "Reading the
# results in R" on two chains, and the Python lines of "Reading the results in Python" on
# velmora-summary's CSV files written by the README's command. Each must run without an error.
#
# Usage: tests/r/readme-snippets.sh BUILD_DIR RUNS_DIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
runs=$(cd "$2" && pwd)
work="$build/tests/readme-snippets"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# The code block number NUMBER (default 1) of LANGUAGE after the heading HEADING.
snippet() { # HEADING LANGUAGE [NUMBER]
  awk -v heading="$1" -v fence="\`\`\`$2" -v number="${3:-1}" '
    $0 == heading { found = 1; next }
    found && !inside && $0 == fence { inside = 1; count++; next }
    inside && $0 == "```" { if (count == number) exit; inside = 0; next }
    inside && count == number { print }' "$root/README.md"
}
# The commands of a shell block: its lines up to the first comment (what follows shows output).
commands() { sed '/^#/,$d'; }
snippet "### Reading the results in R" r >snippet.R
snippet "### Reading the results in Python" python >snippet.py
snippet "### From a CSV table" sh 1 | commands >guess.sh
snippet "### From a CSV table" sh 2 | commands >start.sh
snippet "## Reading the results" sh 1 >summary.sh
snippet "### The report" sh 1 >report.sh
snippet "## Installing" sh 1 >install.sh
for file in snippet.R snippet.py guess.sh start.sh summary.sh report.sh install.sh; do
  [ -s "$file" ] || { echo "README.md: no code block for $file" >&2; exit 1; }
done

# The README's paths: build/ is this build, examples/ the repository's.
ln -s "$build" build
ln -s "$root/examples" examples
ln -s "$runs/sim/chain1" run1
ln -s "$runs/sim/chain2" run2
run() { # NAME: a shell snippet, shown and run
  echo "== $1"
  cat "$1"
  bash -euo pipefail "$1"
}
run guess.sh
[ -s mytypes.csv ] || { echo "the types guess wrote no mytypes.csv" >&2; exit 1; }
run start.sh >start.out
cat start.out
# The velmora command that velmora-init printed last runs as printed (the sampler's defaults on
# the small example table take seconds) and saves its standard output in myrun/velmora.log.
command=$(tail -n 1 start.out)
echo "== as printed: $command"
bash -euo pipefail -c "$command"
grep -q '^Sample ' myrun/velmora.log || { echo "myrun/velmora.log shows no sampling" >&2; exit 1; }
[ -s myrun/Output/FinalIndices.txt ] || { echo "the printed command ran no chain" >&2; exit 1; }
run summary.sh
[ -s results/membership.csv ] || { echo "velmora-summary wrote no results/" >&2; exit 1; }
run report.sh
[ -s report.html ] || { echo "velmora-report wrote no report.html" >&2; exit 1; }
HOME="$work/home" run install.sh >install.out
[ -x home/.local/bin/velmora-summary ] && [ -x home/.local/bin/velmora-report ] || {
  echo "cmake --install put no programs into ~/.local/bin" >&2
  exit 1
}
home/.local/bin/velmora-summary --version
# The installed velmora-init names the velmora installed beside it: by its full path, or by its
# name when the PATH finds that one.
bin="$work/home/.local/bin"
"$bin/velmora-simulate" --N 60 --J 3 --CnsIndx 3 --OrdIndx 3 --G 2 --Q 1 --separation 4 --seed 2 \
  --output-dir tiny >/dev/null
tiny=(--data tiny/Y.txt --N 60 --J 3 --CnsIndx 3 --OrdIndx 3 --G 2 --Q 1 --select objective)
"$bin/velmora-init" "${tiny[@]}" --run-dir tiny/a | tail -n 1 >tiny/a.txt
PATH="$bin:$PATH" "$bin/velmora-init" "${tiny[@]}" --run-dir tiny/b | tail -n 1 >tiny/b.txt
grep -q "^$bin/velmora --input-dir tiny/a/Input " tiny/a.txt &&
  grep -q "^velmora --input-dir tiny/b/Input " tiny/b.txt || {
  echo "the installed velmora-init does not name the installed velmora:" >&2
  cat tiny/a.txt tiny/b.txt >&2
  exit 1
}
PATH="$bin:$PATH" bash -euo pipefail -c "$(cat tiny/b.txt) --Burnin 20 --MaxIter 10 --Thin 5"
[ -s tiny/b/Output/FinalIndices.txt ] || { echo "the installed velmora ran no chain" >&2; exit 1; }

export PATH="$build/tools:$PATH" R_LIBS="$build/R-library"
echo "== R"
cat snippet.R
Rscript snippet.R
[ -s Rplots.pdf ] || { echo "the R snippet drew no plot" >&2; exit 1; }

echo "== Python"
cat snippet.py
/usr/bin/python3 snippet.py
