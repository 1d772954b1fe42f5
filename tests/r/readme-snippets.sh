#!/usr/bin/env bash
# The README's snippets, run as a reader would: the R lines of "Reading the results in R" on two
# chains, and the Python lines of "Reading the results in Python" on velmora-summary's CSV files
# written by the README's command. Each must run without an error.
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

# The first code block of LANGUAGE after the heading HEADING.
snippet() { # HEADING LANGUAGE
  awk -v heading="$1" -v fence="\`\`\`$2" '
    $0 == heading { found = 1; next }
    found && !inside && $0 == fence { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$root/README.md"
}
snippet "### Reading the results in R" r >snippet.R
snippet "### Reading the results in Python" python >snippet.py
for file in snippet.R snippet.py; do
  [ -s "$file" ] || { echo "README.md: no code block for $file" >&2; exit 1; }
done

ln -s "$runs/sim/chain1" run1
ln -s "$runs/sim/chain2" run2
export PATH="$build/tools:$PATH" R_LIBS="$build/R-library"
echo "== R"
cat snippet.R
Rscript snippet.R
[ -s Rplots.pdf ] || { echo "the R snippet drew no plot" >&2; exit 1; }

"$build/tools/velmora-summary" --output-dir run1/Output --output-dir run2/Output \
  --write-dir results >/dev/null
echo "== Python"
cat snippet.py
/usr/bin/python3 snippet.py
