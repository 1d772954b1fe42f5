#!/usr/bin/env bash
# Makes examples/mixed.csv: 60 observations simulated by velmora-simulate (3 groups; 3
# continuous, 2 ordinal and 2 nominal variables), written the way a user keeps such a table: an
# identifier column, the columns in no particular order, measurements in their units, categories
# as words, and three missing values. examples/mixed-types.csv gives the column types.
#
# Usage: examples/make-mixed.sh [BUILD_DIR]   (default build/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-"$root/build"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/tools/velmora-simulate" --N 60 --J 7 --CnsIndx 3 --OrdIndx 5 --Kord 4 --Knom 3,2 --G 3 \
  --Q 2 --separating 1 --seed 7 --output-dir "$work/sim" >/dev/null

# Columns of Y.txt: 3 continuous, score (1-4), grade (1-3), site (1-3), sex (1-2).
awk 'BEGIN {
  print "id,site,length_mm,grade,width_mm,sex,score,mass_g"
  split("mild moderate severe", grade, " ")
  split("north|\"Harbour, east\"|south", site, "|")
  split("female male", sex, " ")
}
{
  i = NR
  length_mm = sprintf("%.1f", 42 + 4 * $1)
  width_mm = sprintf("%.1f", 17 + 1.5 * $2)
  mass_g = sprintf("%.0f", 4200 + 500 * $3)
  g = grade[$5 + 0]; s = sex[$7 + 0]
  if (i == 7) mass_g = "NA"
  if (i == 23) s = ""
  if (i == 41) g = "NA"
  printf "P%03d,%s,%s,%s,%s,%s,%d,%s\n", i, site[$6 + 0], length_mm, g, width_mm, s, $4, mass_g
}' "$work/sim/Y.txt" >"$root/examples/mixed.csv"

cat >"$root/examples/mixed-types.csv" <<'TYPES'
column,type,levels
id,id,
site,nominal,
length_mm,continuous,
grade,ordinal,mild|moderate|severe
width_mm,continuous,
sex,nominal,
score,ordinal,
mass_g,continuous,
TYPES
echo "Wrote $root/examples/mixed.csv and $root/examples/mixed-types.csv"
